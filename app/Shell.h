#ifndef TOVRA_APP_SHELL_H
#define TOVRA_APP_SHELL_H

#include <cstddef>

/// Characters of one input line that the shell takes at a time.
constexpr size_t kLineBufferSize = 100;

/// Splits a line in place: trailing blanks, tabs, CR and LF removed, then the
/// command word (terminated in place) and the argument string (inner blanks
/// kept, empty when the word ends the line).
void SplitCommandLine(char* line, char** word, char** arg);

/// Carries out one command word with its argument: the first command of the
/// table whose word matches, ignoring case, or the unknown-command line. The
/// caller holds the Semaphore.
void ExecuteCommand(const char* word, char* arg);

/// Reads one line of at most 99 characters into buffer (kLineBufferSize);
/// false at end of input or on a read error. cut, when given, tells whether
/// the rest of a longer line stays in the input.
bool ReadShellLine(char* buffer, bool* cut = nullptr);

/// The i-th command word of the shell's table, or nullptr past its end.
const char* CommandWord(size_t i);

/// The interactive shell; never returns (quit, abort or end of input end it).
[[noreturn]] void InteractiveInterface();

/// Echoes the first argument; returns 0.
int CommandLineInterface(int argc, char** argv);

#endif
