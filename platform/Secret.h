#ifndef TOVRA_PLATFORM_SECRET_H
#define TOVRA_PLATFORM_SECRET_H

#include <cstddef>

/// Overwrites memory that held a secret with zeros, in a way the compiler
/// cannot drop as a dead store.
void WipeSecret(void* data, size_t size);

/// Keeps secrets out of core files and away from other processes of the
/// same user: the process becomes non-dumpable (no core, no ptrace attach
/// without privilege) and its core size limit is 0. Idempotent; a process
/// that may hold a password calls it before it reads one.
void GuardSecretsFromDumps();

#endif
