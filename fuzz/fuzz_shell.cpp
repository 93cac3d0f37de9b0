// Fuzz target: one shell line.
//
// Input: the line as read (it is cut at 4095 bytes; the shell itself takes
// 99 at a time). It is split into command word and argument as the shell
// splits it, and the argument goes to the parser of its command: set and
// unset on a fresh store, the mode and file split of debug, the user name
// and password split of login and logout, list and help, and the
// unknown-command path. Commands that reach the network, prompt or end the
// process (login and logout themselves, status, quit, abort) are never run.
//
// debug never opens a file here: the log-file seam routes the shell's calls
// of platform::OpenLogFile to OpenMemoryLog below, which checks the file name
// the split produced and hands back a memory stream.
#include <string>
#include <strings.h>
#include <vector>

#include "app/Commands.h"
#include "app/Globals.h"
#include "app/LoginCommands.h"
#include "app/Shell.h"
#include "fuzz/FuzzSupport.h"
#include "methods/CAuthDigital.h"
#include "platform/Files.h"
#include "util/Text.h"

namespace {

constexpr size_t kMaxLine = 4095;

struct MemoryLog {
  char* buffer = nullptr;
  size_t size = 0;
};
std::vector<MemoryLog*> memory_logs;
std::string expected_file;
int opened_files = 0;

/// Frees the buffers of the memory streams, once the shell has closed them.
void FreeMemoryLogs() {
  for (MemoryLog* log : memory_logs) {
    free(log->buffer);
    delete log;
  }
  memory_logs.clear();
}

void CheckSplit(const char* line, size_t length, const char* word, const char* arg) {
  FUZZ_CHECK(word >= line && word <= line + length);
  FUZZ_CHECK(arg >= line && arg <= line + length);
  for (const char* p = word; *p; ++p) FUZZ_CHECK(!IsBlank(*p));
  FUZZ_CHECK(!IsBlank(*arg));
  size_t n = strlen(arg);
  if (n > 0) {
    char last = arg[n - 1];
    FUZZ_CHECK(!IsBlank(last) && last != '\r' && last != '\n');
  }
}

void RunSet(char* arg) {
  std::string text(arg);
  size_t equals = text.find('=');
  bool assigns = !text.empty() && text[0] != '=' && equals != std::string::npos;
  std::string name, value;
  if (assigns) {
    name = text.substr(0, equals);
    while (!name.empty() && IsBlank(name.back())) name.pop_back();
    size_t v = equals + 1;
    while (v < text.size() && IsBlank(text[v])) ++v;
    value = text.substr(v);
  }
  bool read_only = assigns && auth->ReadOnly(name.c_str()) == 1;
  int result = DoSet(arg);
  FUZZ_CHECK(result == (text.empty() || text[0] == '=' ? -1 : 0));
  if (assigns && !read_only) {
    // What set stored reads back as the text after the equals sign.
    char* stored = nullptr;
    FUZZ_CHECK(auth->Value(name.c_str(), &stored) == 0);
    FUZZ_CHECK(stored != nullptr && value == stored);
  }
}

void RunUnSet(char* arg) {
  std::string name(arg);
  bool existed = auth->Find(arg) != nullptr;
  bool read_only = existed && auth->ReadOnly(arg) == 1;
  int result = DoUnSet(arg);
  FUZZ_CHECK(result == (name.empty() ? -1 : 0));
  if (existed && !read_only) FUZZ_CHECK(auth->Find(name.c_str()) == nullptr);
}

void RunDebug(char* arg) {
  const char* end = arg;
  while (*end && !IsBlank(*end)) ++end;
  std::string mode(arg, static_cast<size_t>(end - arg));
  while (IsBlank(*end)) ++end;
  expected_file = end;
  // "on" without a file would log to standard error on every run.
  if (strcasecmp(mode.c_str(), "on") == 0 && expected_file.empty()) return;
  int before = opened_files;
  DoDebug(arg);
  if (strcasecmp(mode.c_str(), "on") == 0) {
    FUZZ_CHECK(opened_files == before + 1);
    FUZZ_CHECK(auth->LogFile != nullptr && auth->LogFile != stderr);
  } else {
    FUZZ_CHECK(opened_files == before);
  }
  char off[] = "off";
  DoDebug(off);
  FUZZ_CHECK(auth->LogFile == nullptr);
  FreeMemoryLogs();
}

void RunCredentials(char* arg) {
  char* end_of_arg = arg + strlen(arg);
  char* user = nullptr;
  char* password = nullptr;
  SplitCredentials(arg, &user, &password);
  FUZZ_CHECK(user == arg);
  for (const char* p = user; *p; ++p) FUZZ_CHECK(!IsBlank(*p));
  if (password != nullptr) {
    FUZZ_CHECK(password > user && password < end_of_arg);
    FUZZ_CHECK(*password != '\0' && !IsBlank(*password));
    FUZZ_CHECK(password + strlen(password) == end_of_arg);
  }
}

}  // namespace

namespace {

/// Stands in for platform::OpenLogFile in this target: the file name must
/// be what debug's split left, and a memory stream is opened in place of the
/// file.
FILE* OpenMemoryLog(const char* path, const char**) {
  FUZZ_CHECK(path != nullptr && expected_file == path);
  MemoryLog* log = new MemoryLog;
  FILE* stream = open_memstream(&log->buffer, &log->size);
  if (stream == nullptr) {
    delete log;
    return nullptr;
  }
  memory_logs.push_back(log);
  ++opened_files;
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxLine) size = kMaxLine;
  std::unique_ptr<char[]> line = fuzz::CopyText(data, size);
  size_t length = strlen(line.get());
  char* word = nullptr;
  char* arg = nullptr;
  SplitCommandLine(line.get(), &word, &arg);
  CheckSplit(line.get(), length, word, arg);

  platform::SetLogFileOpener(OpenMemoryLog);
  std::unique_ptr<CAuthentication> store(new CAuthDigital);
  auth = store.get();
  if (strcasecmp(word, "set") == 0) {
    RunSet(arg);
  } else if (strcasecmp(word, "unset") == 0) {
    RunUnSet(arg);
  } else if (strcasecmp(word, "debug") == 0) {
    RunDebug(arg);
  } else if (strcasecmp(word, "login") == 0 || strcasecmp(word, "logout") == 0) {
    RunCredentials(arg);
  } else if (strcasecmp(word, "list") == 0 || strcasecmp(word, "help") == 0) {
    ExecuteCommand(word, arg);
  } else {
    static const char* const kUnsafe[] = {"status", "quit", "abort"};
    bool unsafe = false;
    for (const char* w : kUnsafe) unsafe = unsafe || strcasecmp(word, w) == 0;
    if (!unsafe) ExecuteCommand(word, arg);
  }
  auth = nullptr;
  return 0;
}
