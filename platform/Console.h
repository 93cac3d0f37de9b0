#ifndef TOVRA_PLATFORM_CONSOLE_H
#define TOVRA_PLATFORM_CONSOLE_H

#include <cstddef>

namespace platform {

/// Reads one line from standard input into buffer, at most size - 1
/// characters with the newline if it fits; the rest of a longer line stays in
/// the input. false at end of input or on a read error.
bool ReadLine(char* buffer, size_t size);

/// Prints prompt to standard output and reads one line without echo when
/// standard input is a terminal; otherwise reads one line as it comes, so that
/// scripts can feed it. The newline (and a CR before it) is removed; the rest
/// of a line longer than the buffer is dropped. false when nothing was read
/// (buffer then holds the empty text).
bool ReadPassword(const char* prompt, char* buffer, size_t size);

}  // namespace platform

#endif
