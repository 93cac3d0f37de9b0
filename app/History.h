#ifndef TOVRA_APP_HISTORY_H
#define TOVRA_APP_HISTORY_H

#include <string>
#include <vector>

/// Most lines the shell's history keeps, in memory and in its file.
constexpr size_t kHistoryLimit = 500;

/// What the history keeps of a typed line: the line without its ending and
/// without any password (login and logout keep their user name only, set of
/// Password keeps no value); empty when nothing is worth keeping.
std::string HistoryEntry(const char* line);

/// The history file: $XDG_STATE_HOME/tovra/history, else
/// $HOME/.local/state/tovra/history; empty when neither can be named.
std::string HistoryPath();

/// Reads the history file: the last kHistoryLimit lines. A file that is not
/// a regular file owned by this user is not read (a note goes to stderr).
std::vector<std::string> LoadHistory(const std::string& path);

/// Replaces the history file by these lines, mode 0600 (its folders 0700 when
/// made here); false when it cannot be written.
bool SaveHistory(const std::string& path, const std::vector<std::string>& lines);

#endif
