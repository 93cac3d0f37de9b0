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

namespace {

// Longer words are never one edit from a command word and are not compared.
constexpr size_t kMaxCompared = 16;

/// Edits between a and b, ignoring case, counting a swap of neighbours as one.
size_t Distance(const char* a, const char* b) {
  size_t n = strlen(a), m = strlen(b);
  if (n > kMaxCompared || m > kMaxCompared) return kMaxCompared;
  size_t d[kMaxCompared + 1][kMaxCompared + 1];
  auto same = [](char x, char y) {
    return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
  };
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      size_t best = d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1);
      if (d[i - 1][j] + 1 < best) best = d[i - 1][j] + 1;
      if (d[i][j - 1] + 1 < best) best = d[i][j - 1] + 1;
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]) &&
          d[i - 2][j - 2] + 1 < best)
        best = d[i - 2][j - 2] + 1;
      d[i][j] = best;
    }
  }
  return d[n][m];
}

}  // namespace

const char* SuggestCommand(const char* word) {
  if (word == nullptr || *word == '\0') return nullptr;
  for (size_t i = 0; CommandWord(i) != nullptr; ++i) {
    if (Distance(word, CommandWord(i)) == 1) return CommandWord(i);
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
