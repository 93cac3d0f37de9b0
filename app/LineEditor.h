#ifndef TOVRA_APP_LINEEDITOR_H
#define TOVRA_APP_LINEEDITOR_H

#include <cstddef>

/// Starts line editing (history, cursor keys, Ctrl-A/E, Tab completion) when
/// the build has libedit and standard input and output are terminals. false
/// when the plain line reader stays in use.
bool StartLineEditor();

/// Shows prompt and reads one edited line into buffer as the plain reader
/// would take it: at most size - 1 characters with the newline, the rest of
/// a longer line coming as the next lines. false at end of input, on an
/// error or a signal. cut, when given, tells whether more of that line is
/// still to come.
bool ReadEditedLine(const char* prompt, char* buffer, size_t size, bool* cut = nullptr);

/// Drops what is still to come of the line last read.
void DropEditedRest();

#endif
