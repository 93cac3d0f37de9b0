// Method detection: the families are tried in a fixed order and the first
// whose test name resolves becomes the one authentication object.
#include "app/Detection.h"

#include <cstdio>

#include "app/Commands.h"
#include "app/Globals.h"
#include "methods/CAuthDigital.h"
#include "methods/CAuthHP.h"
#include "methods/CAuthToshiba.h"

namespace {

template <typename Method>
CAuthentication* Make() {
  return new Method;
}

struct Candidate {
  CAuthentication* (*make)();
  const char* line;
};

constexpr Candidate kCandidates[] = {
    {Make<CAuthDigital>, "This is a Digital system\n"},
    {Make<CAuthToshiba>, "This is a Toshiba system\n"},
    {Make<CAuthHP>, "This is an HP system\n"},
};

}  // namespace

CAuthentication* DetectMethod() {
  for (const Candidate& candidate : kCandidates) {
    // Each candidate starts from a fresh store holding only its own defaults.
    auth = candidate.make();
    if (auth->IsAuth() == 0) {
      printf("%s", candidate.line);
      fflush(stdout);
      return auth;
    }
    delete auth;
    auth = nullptr;
  }
  printf("No authentication method detected\n");
  ExitProcess(-1);
}
