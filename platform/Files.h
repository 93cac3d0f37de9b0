#ifndef TOVRA_PLATFORM_FILES_H
#define TOVRA_PLATFORM_FILES_H

#include <cstdio>

namespace platform {

/// Opens the debug log for writing, created or truncated; a regular file ends
/// with mode 0600 either way (it holds user names and challenge digests).
/// nullptr when it cannot be opened.
FILE* OpenLogFile(const char* path);

/// Opens a text file for reading; nullptr when it cannot be opened.
FILE* OpenTextFile(const char* path);

}  // namespace platform

#endif
