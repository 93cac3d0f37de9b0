#ifndef TOVRA_APP_LOGINCOMMANDS_H
#define TOVRA_APP_LOGINCOMMANDS_H

/// Splits the argument of login and logout in place: the user name is the
/// first word (up to a blank or tab; the empty text when arg is empty), the
/// password the rest after the blanks and tabs that follow it, inner blanks
/// kept, or nullptr when nothing follows the word.
void SplitCredentials(char* arg, char** user, char** password);

/// Whether a login of this shell succeeded and no logout succeeded since.
bool SessionOpen();

#endif
