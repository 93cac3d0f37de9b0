// Hints on standard error for the slips a user makes at the shell; what the
// shell prints on standard output stays as it is.
#include "app/Hints.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "app/Presets.h"
#include "app/Shell.h"
#include "common/Config.h"
#include "util/Text.h"

const char* SuggestCommand(const char* word) {
  if (word == nullptr || *word == '\0') return nullptr;
  for (size_t i = 0; CommandWord(i) != nullptr; ++i) {
    if (EditDistance(word, CommandWord(i)) == 1) return CommandWord(i);
  }
  return nullptr;
}

void HintUnknownCommand(const char* word) {
  const char* command = SuggestCommand(word);
  if (command == nullptr) return;
  // The stdout line comes first on a terminal that shows both.
  fflush(stdout);
  fprintf(stderr, "tovra: did you mean '%s'? (help lists the commands)\n", command);
  fflush(stderr);
}

void WarnAboutSet(const char* name, const char* value, CAuthentication* store) {
  fflush(stdout);
  if (store->Find(name) == nullptr) {
    for (store->First(); !store->AtSentinel(); store->Next()) {
      const char* key = store->Key();
      if (strcasecmp(key, name) == 0) {
        WriteEscapedError(
            Concat({"tovra: warning: ", name,
                    " is a new variable; names differ in letter case and ", key, " exists\n"}));
        break;
      }
    }
  }
  std::string doubt = common::NumericDoubt(name, value);
  if (!doubt.empty()) WriteEscapedError(Concat({"tovra: warning: ", name, " ", doubt, "\n"}));
  fflush(stderr);
}
