// The shell's detection: the family's line, or the failure line and the end.
#include "app/Detection.h"

#include <cstdio>

#include "app/Commands.h"
#include "app/Globals.h"
#include "methods/Detection.h"

CAuthentication* DetectMethod() {
  const FamilyCandidate* found = nullptr;
  auth = DetectFamily(&found);
  if (auth != nullptr) {
    printf("%s", found->line);
    fflush(stdout);
    return auth;
  }
  printf("No authentication method detected\n");
  ExitProcess(-1);
}
