#ifndef TOVRA_PLATFORM_FILES_H
#define TOVRA_PLATFORM_FILES_H

#include <cstdio>

namespace platform {

/// Opens the debug log for writing, created or truncated: a regular file of
/// ours with no other link (left with mode 0600: it holds user names and
/// challenge digests) or a character device; through a symbolic link only
/// our own standard error (stderr itself is returned), the null device or a
/// character device of ours. nullptr when it cannot be opened or is
/// refused, with errno set and the reason in *reason when given.
FILE* OpenLogFile(const char* path, const char** reason = nullptr);

/// What OpenLogFile does instead, for tests and fuzz targets; nullptr
/// restores the real one.
using LogFileOpener = FILE* (*)(const char* path, const char** reason);
void SetLogFileOpener(LogFileOpener opener);

/// Refusal of OpenTextFile for what is not a regular file (a FIFO, a device).
constexpr int kNotRegularFile = -1;

/// Opens a regular text file for reading without ever waiting on the open (a
/// FIFO without a writer is refused, not waited for); nullptr when it cannot
/// be opened, with errno or kNotRegularFile in *error when given.
FILE* OpenTextFile(const char* path, int* error = nullptr);

}  // namespace platform

#endif
