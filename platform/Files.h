#ifndef TOVRA_PLATFORM_FILES_H
#define TOVRA_PLATFORM_FILES_H

#include <cstdio>

namespace platform {

/// Opens the debug log for writing, created or truncated; a regular file ends
/// with mode 0600 either way (it holds user names and challenge digests).
/// nullptr when it cannot be opened.
FILE* OpenLogFile(const char* path);

/// Refusal of OpenTextFile for what is not a regular file (a FIFO, a device).
constexpr int kNotRegularFile = -1;

/// Opens a regular text file for reading without ever waiting on the open (a
/// FIFO without a writer is refused, not waited for); nullptr when it cannot
/// be opened, with errno or kNotRegularFile in *error when given.
FILE* OpenTextFile(const char* path, int* error = nullptr);

}  // namespace platform

#endif
