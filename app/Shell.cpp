#include "app/Shell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "app/Commands.h"
#include "app/Globals.h"
#include "app/Hints.h"
#include "app/LineEditor.h"
#include "app/ShellSignals.h"
#include "platform/Console.h"
#include "platform/Files.h"
#include "util/Text.h"

namespace {

/// The debug log file that debug on opened (standard error is never closed).
FILE* opened_log = nullptr;

struct Command {
  const char* word;
  int (*handler)(char* arg);
};

// Tested in this order; the first whose word matches, ignoring case, runs.
const Command kCommands[] = {
    {"help", DoHelp},     {"quit", DoQuit},   {"login", DoLogin}, {"logout", DoLogout},
    {"status", DoStatus}, {"list", DoList},   {"set", DoSet},     {"unset", DoUnSet},
    {"debug", DoDebug},   {"abort", DoAbort},
};

}  // namespace

void ExitProcess(int status) {
  fflush(stdout);
  fflush(stderr);
  std::exit(status);
}

void SplitCommandLine(char* line, char** word, char** arg) {
  size_t n = strlen(line);
  while (n > 0 && (IsBlank(line[n - 1]) || line[n - 1] == '\r' || line[n - 1] == '\n')) {
    line[--n] = '\0';
  }
  char* start = SkipBlanks(line);
  char* end = start;
  while (*end != '\0' && !IsBlank(*end)) ++end;
  *word = start;
  if (*end == '\0') {
    *arg = end;
    return;
  }
  *end = '\0';
  *arg = SkipBlanks(end + 1);
}

void ExecuteCommand(const char* word, char* arg) {
  for (const Command& command : kCommands) {
    if (strcasecmp(word, command.word) == 0) {
      command.handler(arg);
      return;
    }
  }
  printf("\tUnknown command '%s'\n", word);
  HintUnknownCommand(word);
}

bool ReadShellLine(char* buffer, bool* cut) {
  if (cut != nullptr) *cut = false;
  size_t n = 0;
  if (!platform::ReadLine(buffer, kLineBufferSize, &n)) return false;
  // A line of exactly 99 characters leaves only its newline behind: take it
  // with the line rather than answer it as an empty command.
  if (n == kLineBufferSize - 1 && buffer[n - 1] != '\n') {
    int c = platform::ReadInputByte();
    if (c != '\n' && c >= 0) {
      platform::UnreadInputByte(c);
      if (cut != nullptr) *cut = true;
    }
  }
  return true;
}

namespace {

/// A login or logout line that did not fit would run its tail, a piece of
/// the password, as the next command (and echo it): refuse it and drop that
/// tail. Other commands keep the split into 99-character lines.
bool RefuseCutLine(const char* word, bool edited) {
  if (strcasecmp(word, "login") != 0 && strcasecmp(word, "logout") != 0) return false;
  printf("\tERROR: line too long\n");
  fflush(stdout);
  if (edited) {
    DropEditedRest();
  } else {
    int c;
    while ((c = platform::ReadInputByte()) != '\n' && c >= 0) {
    }
  }
  return true;
}

}  // namespace

const char* CommandWord(size_t i) {
  return i < sizeof kCommands / sizeof kCommands[0] ? kCommands[i].word : nullptr;
}

void InteractiveInterface() {
  char line[kLineBufferSize];
  printf("TOVRA Interactive Interface. Enter help for instructions\n");
  fflush(stdout);
  const bool edited = StartLineEditor();
  for (;;) {
    bool got = false;
    bool cut = false;
    if (edited) {
      got = ReadEditedLine("TOVRA> ", line, kLineBufferSize, &cut);
    } else {
      printf("TOVRA> ");
      fflush(stdout);
      got = ReadShellLine(line, &cut);
    }
    if (!got) {
      std::lock_guard<std::mutex> hold(*Semaphore);
      ActOnShellSignal();
      // End of input acts as quit.
      char none[] = "";
      DoQuit(none);
    }
    char* word = nullptr;
    char* arg = nullptr;
    SplitCommandLine(line, &word, &arg);
    if (cut && RefuseCutLine(word, edited)) continue;
    std::lock_guard<std::mutex> hold(*Semaphore);
    ExecuteCommand(word, arg);
    fflush(stdout);
    // A signal during the command is acted on once it has finished.
    ActOnShellSignal();
  }
}

int CommandLineInterface(int, char** argv) {
  printf("Command was %s\n", argv[1]);
  return 0;
}

int DoHelp(char*) {
  printf("\n\tAvailable commands\n");
  printf("\t\tlogin [username [password]]\n");
  printf("\t\tlogout\n");
  printf("\t\tstatus\n");
  printf("\t\tlist\n");
  printf("\t\tset name [ = value]\n");
  printf("\t\tunset name\n");
  printf("\t\tdebug on | off [filename]\n");
  printf("\t\tquit\n");
  printf("\t\tabort (no-logout)\n");
  printf("\n");
  return 0;
}

int DoQuit(char*) {
  int r = auth->Logout();
  if (r < 0) printf("\tAn Error occured while logging out (%d)\n", r);
  else printf("\tLogout Successful\n");
  printf("Exiting...\n");
  ExitProcess(-1);
}

int DoAbort(char*) { ExitProcess(-1); }

int DoDebug(char* arg) {
  char* mode = arg;
  char* file = mode;
  while (*file != '\0' && !IsBlank(*file)) ++file;
  if (*file != '\0') {
    *file = '\0';
    file = SkipBlanks(file + 1);
  }
  if (strcasecmp(mode, "on") == 0) {
    FILE* stream = stderr;
    if (*file != '\0') {
      const char* reason = nullptr;
      stream = platform::OpenLogFile(file, &reason);
      if (stream == nullptr) {
        printf("\tERROR: Unable to open %s for writing\n", file);
        fflush(stdout);
        fprintf(stderr, "tovra: debug log %s: %s\n", file, reason != nullptr ? reason : "refused");
        return -1;
      }
    }
    // The new stream takes the place of an earlier log file, which is closed.
    if (opened_log != nullptr) fclose(opened_log);
    opened_log = stream == stderr ? nullptr : stream;
    auth->LogFile = stream;
    auth->Debug("Debugging enabled\n");
    printf("\tDebugging enabled\n");
    return 0;
  }
  if (strcasecmp(mode, "off") == 0) {
    if (auth->LogFile != nullptr) auth->Debug("Debugging disabled\n");
    if (opened_log != nullptr) fclose(opened_log);
    opened_log = nullptr;
    auth->LogFile = nullptr;
    printf("\tDebugging disabled\n");
    return 0;
  }
  printf("\tERROR: first param must be 'on' or 'off'\n");
  return 0;
}
