// The shell's command history on disk. It never holds a password: the
// entries are cut before they are kept.
#include "app/History.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/Hints.h"
#include "app/Presets.h"

namespace {

// A longer line in the file is not one the shell wrote.
constexpr size_t kMaxHistoryLine = 4096;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

/// The next word of text from *p on, and *p moved past it and its blanks.
std::string NextWord(const char** p) {
  while (IsBlank(**p)) ++*p;
  const char* start = *p;
  while (**p != '\0' && !IsBlank(**p)) ++*p;
  std::string word(start, *p);
  while (IsBlank(**p)) ++*p;
  return word;
}

/// Whether the rest of a line after its user name is a password: login and
/// logout, and a typo of either (one edit away), which was meant as one.
bool MayHoldPassword(const std::string& word) {
  if (strcasecmp(word.c_str(), "login") == 0 || strcasecmp(word.c_str(), "logout") == 0)
    return true;
  const char* meant = SuggestCommand(word.c_str());
  return meant != nullptr && (strcmp(meant, "login") == 0 || strcmp(meant, "logout") == 0);
}

/// Makes each missing folder of path's parent, mode 0700.
void MakeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

std::string HistoryEntry(const char* line) {
  std::string text(line);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  const char* p = text.c_str();
  std::string word = NextWord(&p);
  if (word.empty()) return std::string();
  if (MayHoldPassword(word)) {
    // The rest after the user name is the password.
    std::string user = NextWord(&p);
    return user.empty() ? word : word + " " + user;
  }
  if (strcasecmp(word.c_str(), "set") == 0) {
    const char* name_end = p;
    while (*name_end != '\0' && *name_end != '=' && !IsBlank(*name_end)) ++name_end;
    // Password in another letter case is another variable, but what it was
    // given is still the password the user meant.
    std::string name(p, name_end);
    if (strcasecmp(name.c_str(), "Password") == 0) return word + " " + name;
  }
  return text;
}

std::string HistoryPath() {
  const char* state = getenv("XDG_STATE_HOME");
  // Only an absolute path counts, as the XDG rules say.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/tovra/history";
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/tovra/history";
  return std::string();
}

std::vector<std::string> LoadHistory(const std::string& path) {
  std::vector<std::string> lines;
  if (path.empty()) return lines;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return lines;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    WriteEscapedError("tovra: " + path + ": not a file of this user; history not read\n");
    return lines;
  }
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    close(fd);
    return lines;
  }
  std::string current;
  bool too_long = false;
  for (int c; (c = getc(file)) != EOF;) {
    if (c != '\n') {
      if (current.size() < kMaxHistoryLine) current += static_cast<char>(c);
      else too_long = true;
      continue;
    }
    if (!too_long && !current.empty()) lines.push_back(current);
    if (lines.size() > 2 * kHistoryLimit) lines.erase(lines.begin(), lines.end() - kHistoryLimit);
    current.clear();
    too_long = false;
  }
  fclose(file);
  if (lines.size() > kHistoryLimit) lines.erase(lines.begin(), lines.end() - kHistoryLimit);
  return lines;
}

bool SaveHistory(const std::string& path, const std::vector<std::string>& lines) {
  if (path.empty()) return false;
  MakeParents(path);
  // A fresh file beside the old one, renamed over it: a crash leaves one whole.
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(&temporary[0]);
  if (fd < 0) return false;
  fchmod(fd, 0600);
  FILE* file = fdopen(fd, "w");
  if (file == nullptr) {
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  size_t first = lines.size() > kHistoryLimit ? lines.size() - kHistoryLimit : 0;
  for (size_t i = first; i < lines.size(); ++i) fprintf(file, "%s\n", lines[i].c_str());
  bool written = fflush(file) == 0 && !ferror(file);
  written = fclose(file) == 0 && written;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}
