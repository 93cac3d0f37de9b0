// Line editing at a terminal with libedit; the plain reader everywhere else.
#include "app/LineEditor.h"

#ifndef TOVRA_HAVE_LIBEDIT

bool StartLineEditor() { return false; }

bool ReadEditedLine(const char*, char*, size_t, bool* cut) {
  if (cut != nullptr) *cut = false;
  return false;
}

void DropEditedRest() {}

#else

#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <histedit.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "app/Globals.h"
#include "app/History.h"
#include "app/Presets.h"
#include "app/Shell.h"
#include "platform/Console.h"

namespace {

struct Editor {
  EditLine* line = nullptr;
  History* history = nullptr;
  std::string prompt;
  std::string path;
  std::vector<std::string> entries;
  /// The rest of an edited line longer than the plain reader takes at once.
  std::string pending;
  /// Whether a failed write of the history file has been reported.
  bool save_reported = false;
};
Editor editor;

const char* Prompt(EditLine*) { return editor.prompt.c_str(); }

/// Reads through the shell's own input, so that a signal ends the wait; the
/// terminal's multibyte characters (UTF-8) are decoded as the locale says.
int GetChar(EditLine*, wchar_t* c) {
  mbstate_t state{};
  for (;;) {
    int byte = platform::ReadInputByte();
    if (byte < 0) return 0;  // the end of input, a read error or a signal
    char b = static_cast<char>(byte);
    size_t r = mbrtowc(c, &b, 1, &state);
    if (r == static_cast<size_t>(-2)) continue;  // more bytes of this character to come
    // A byte the locale cannot decode goes on as it is.
    if (r == static_cast<size_t>(-1)) *c = static_cast<wchar_t>(byte);
    return 1;
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

/// Candidates for the word before the cursor: command words first, variable
/// names after set and unset.
std::vector<std::string> Candidates(const std::string& before, std::string* prefix,
                                    bool* any_case) {
  size_t start = before.size();
  while (start > 0 && !IsBlank(before[start - 1])) --start;
  *prefix = before.substr(start);
  std::vector<std::string> words;
  for (size_t i = 0; i < start;) {
    while (i < start && IsBlank(before[i])) ++i;
    size_t end = i;
    while (end < start && !IsBlank(before[end])) ++end;
    if (end > i) words.push_back(before.substr(i, end - i));
    i = end;
  }
  std::vector<std::string> found;
  if (words.empty()) {
    *any_case = true;  // command words ignore letter case
    for (size_t i = 0; CommandWord(i) != nullptr; ++i) {
      if (strncasecmp(CommandWord(i), prefix->c_str(), prefix->size()) == 0)
        found.push_back(CommandWord(i));
    }
    return found;
  }
  bool names = words.size() == 1 && (strcasecmp(words[0].c_str(), "set") == 0 ||
                                     strcasecmp(words[0].c_str(), "unset") == 0);
  if (!names || auth == nullptr || Semaphore == nullptr) return found;
  *any_case = false;
  // The store and its cursor belong to whoever holds the lock.
  std::lock_guard<std::mutex> hold(*Semaphore);
  for (auth->First(); !auth->AtSentinel(); auth->Next()) {
    const char* key = auth->Key();
    if (strncmp(key, prefix->c_str(), prefix->size()) == 0) found.push_back(key);
  }
  return found;
}

unsigned char Complete(EditLine* line, int) {
  const LineInfo* info = el_line(line);
  std::string before(info->buffer, static_cast<size_t>(info->cursor - info->buffer));
  std::string prefix;
  bool any_case = false;
  std::vector<std::string> found = Candidates(before, &prefix, &any_case);
  if (found.empty()) return CC_ERROR;
  if (found.size() == 1) {
    std::string rest = found[0].substr(prefix.size()) + " ";
    return el_insertstr(line, rest.c_str()) == 0 ? CC_REFRESH : CC_ERROR;
  }
  // The longest start that all candidates share.
  size_t common = found[0].size();
  for (const std::string& name : found) {
    size_t k = 0;
    while (k < common && k < name.size() &&
           (any_case ? tolower(static_cast<unsigned char>(name[k])) ==
                           tolower(static_cast<unsigned char>(found[0][k]))
                     : name[k] == found[0][k]))
      ++k;
    common = k;
  }
  if (common > prefix.size()) {
    std::string rest = found[0].substr(prefix.size(), common - prefix.size());
    return el_insertstr(line, rest.c_str()) == 0 ? CC_REFRESH : CC_ERROR;
  }
  fputc('\n', stdout);
  for (const std::string& name : found) printf("%s  ", name.c_str());
  fputc('\n', stdout);
  fflush(stdout);
  return CC_REDISPLAY;
}

void Remember(const char* typed) {
  std::string entry = HistoryEntry(typed);
  if (entry.empty()) return;
  if (!editor.entries.empty() && editor.entries.back() == entry) return;
  HistEvent event;
  history(editor.history, &event, H_ENTER, entry.c_str());
  editor.entries.push_back(entry);
  if (editor.entries.size() > kHistoryLimit) editor.entries.erase(editor.entries.begin());
  // Saved at once: quit, abort and signals end the process without a return here.
  if (!SaveHistory(editor.path, editor.entries) && !editor.save_reported && !editor.path.empty()) {
    editor.save_reported = true;
    WriteEscapedError("tovra: " + editor.path + ": cannot write the history; it stays in memory\n");
  }
}

/// Hands out the next piece of pending as the plain reader would read it.
bool TakePending(char* buffer, size_t size) {
  size_t n = editor.pending.size() < size - 1 ? editor.pending.size() : size - 1;
  // A piece that fills the buffer takes a newline right after it along.
  if (n == size - 1 && editor.pending.size() > n && editor.pending[n] == '\n' &&
      editor.pending[n - 1] != '\n') {
    memcpy(buffer, editor.pending.data(), n);
    buffer[n] = '\0';
    editor.pending.erase(0, n + 1);
    return true;
  }
  memcpy(buffer, editor.pending.data(), n);
  buffer[n] = '\0';
  editor.pending.erase(0, n);
  return true;
}

}  // namespace

bool StartLineEditor() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return false;
  // The terminal's character set, so that letters beyond ASCII can be typed
  // and edited; only character classification changes, never the output.
  setlocale(LC_CTYPE, "");
  editor.line = el_init("tovra", stdin, stdout, stderr);
  if (editor.line == nullptr) return false;
  editor.history = history_init();
  HistEvent event;
  history(editor.history, &event, H_SETSIZE, static_cast<int>(kHistoryLimit));
  editor.path = HistoryPath();
  editor.entries = LoadHistory(editor.path);
  for (const std::string& entry : editor.entries)
    history(editor.history, &event, H_ENTER, entry.c_str());
  el_set(editor.line, EL_EDITOR, "emacs");
  el_set(editor.line, EL_PROMPT, Prompt);
  el_set(editor.line, EL_HIST, history, editor.history);
  el_set(editor.line, EL_GETCFN, GetChar);
  el_set(editor.line, EL_ADDFN, "tovra-complete", "complete a command or a variable name",
         Complete);
  el_set(editor.line, EL_BIND, "^I", "tovra-complete", nullptr);
  return true;
}

bool ReadEditedLine(const char* prompt, char* buffer, size_t size, bool* cut) {
  if (cut != nullptr) *cut = false;
  if (editor.line == nullptr || size < 2) return false;
  buffer[0] = '\0';
  if (!editor.pending.empty()) {
    // The rest of a long line runs as the next command, after its own prompt.
    fputs(prompt, stdout);
    fflush(stdout);
    bool got = TakePending(buffer, size);
    if (cut != nullptr) *cut = !editor.pending.empty();
    return got;
  }
  editor.prompt = prompt;
  int count = 0;
  const char* typed = el_gets(editor.line, &count);
  if (typed == nullptr || count <= 0) return false;
  Remember(typed);
  editor.pending.assign(typed, static_cast<size_t>(count));
  bool got = TakePending(buffer, size);
  if (cut != nullptr) *cut = !editor.pending.empty();
  return got;
}

void DropEditedRest() { editor.pending.clear(); }

#endif
