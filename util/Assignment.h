#ifndef TOVRA_UTIL_ASSIGNMENT_H
#define TOVRA_UTIL_ASSIGNMENT_H

/// Splits "name = value" in place the way the shell's set does: at the first
/// "=", the name loses its trailing blanks and tabs, the value its leading
/// ones (it may be empty and hold blanks and further "="). false, with
/// nothing changed, when there is no "=".
bool SplitAssignment(char* text, char** name, char** value);

#endif
