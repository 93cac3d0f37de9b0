#ifndef TOVRA_PLATFORM_CONSOLE_H
#define TOVRA_PLATFORM_CONSOLE_H

#include <cstddef>

namespace platform {

/// Reads one line from standard input into buffer, at most size - 1
/// characters with the newline if it fits; the rest of a longer line stays in
/// the input. false at end of input, on a read error or an interrupt.
/// length, when given, receives the bytes read (a NUL among them included).
bool ReadLine(char* buffer, size_t size, size_t* length = nullptr);

/// Prints prompt to standard output and reads one line without echo when
/// standard input is a terminal; otherwise reads one line as it comes, so that
/// scripts can feed it. The newline (and a CR before it) is removed; the rest
/// of a line longer than the buffer is dropped. false when nothing was read
/// (buffer then holds the empty text).
bool ReadPassword(const char* prompt, char* buffer, size_t size);

/// One byte of standard input (0..255), or -1 at end of input, on a read
/// error or an interrupt.
int ReadInputByte();

/// Hands one byte back: the next ReadInputByte returns it.
void UnreadInputByte(int c);

/// From now on every wait for standard input ends, as an interrupt, as soon
/// as fd is readable (the shell's signal pipe); -1 turns that off.
void SetInputInterrupt(int fd);

/// Puts back the terminal settings that a password prompt changed, if one is
/// waiting. Safe to call from a signal handler.
void RestoreTerminal();

}  // namespace platform

#endif
