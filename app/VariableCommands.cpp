/*
 * Shows, changes and removes variables in the one store behind auth, called through the shell's
 * command table while the Semaphore is held. Arguments arrive with their outer blanks already
 * stripped by SplitCommandLine. ExecuteCommand ignores the return codes, so the user learns of a
 * failure only from what is printed here.
 */
#include <cstdio>
#include <cstring>

#include "app/Commands.h"
#include "app/Globals.h"
#include "app/Hints.h"
#include "util/Assignment.h"

// list, set and unset: the shell's commands on the variable store.

namespace {

/// The value shown for a variable: the password never reaches the screen.
const char* Shown(const char* name, char* text) {
  return strcmp(name, "Password") == 0 ? "********" : text;
}

}  // namespace

int DoList(char*) {
  for (auth->First(); !auth->AtSentinel(); auth->Next()) {
    const char* key = auth->Key();
    printf("\t%s = \"%s\"\n", key, Shown(key, static_cast<char*>(*auth->Value())));
  }
  printf("\n");
  return 0;
}

int DoSet(char* arg) {
  if (*arg == '\0' || *arg == '=') {
    printf("Invalid parameter\n");
    return -1;
  }
  // An '=' anywhere makes this an assignment: "Port" only shows the variable, while "Port=" goes
  // on to Set.
  char* equals = strchr(arg, '=');
  if (equals == nullptr) {
    char* text = nullptr;
    if (auth->Value(arg, &text) != 0) printf("\tVariable '%s' was not found\n", arg);
    else printf("\t%s = \"%s\"\n", arg, Shown(arg, text));
    return 0;
  }
  char* name = nullptr;
  char* value = nullptr;
  SplitAssignment(arg, &name, &value);
  WarnAboutSet(name, value, auth);
  auth->Set(name, static_cast<const char*>(value));
  return 0;
}

int DoUnSet(char* arg) {
  if (*arg == '\0') {
    printf("Invalid parameter\n");
    return -1;
  }
  if (auth->Find(arg) == nullptr) printf("\tVariable '%s' was not found\n", arg);
  else auth->Delete(arg);
  return 0;
}
