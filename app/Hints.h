#ifndef TOVRA_APP_HINTS_H
#define TOVRA_APP_HINTS_H

#include <string>

#include "auth/CAuthentication.h"

/// The command word one edit (a letter added, dropped, changed, or two
/// neighbours swapped; letter case ignored) away from word, or nullptr.
const char* SuggestCommand(const char* word);

/// After an unknown command: the hint line on standard error, if any.
void HintUnknownCommand(const char* word);

/// Before set stores value under name: warns on standard error when another
/// variable differs from name only in letter case, and when a variable the
/// program reads as a number gets a value that does not read as one.
void WarnAboutSet(const char* name, const char* value, CAuthentication* store);

#endif
