#ifndef TOVRA_PLATFORM_THREAD_H
#define TOVRA_PLATFORM_THREAD_H

#include <mutex>

namespace platform {

/// Starts a detached thread that runs fn(arg). false when it cannot be started.
bool StartThread(void (*fn)(void*), void* arg);

/// Locks m. false when the system refuses (a deadlock it detected, say).
bool LockMutex(std::mutex& m);

}  // namespace platform

#endif
