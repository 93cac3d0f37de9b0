// The shell's detection: the family's line, or the failure line and the end.
#include "app/Detection.h"

#include <cstdio>
#include <unistd.h>

#include "app/Commands.h"
#include "app/Globals.h"
#include "auth/LookupReport.h"
#include "methods/Detection.h"

CAuthentication* DetectMethod() {
  const FamilyCandidate* found = nullptr;
  // The causes go to standard error, so that standard output stays as it was;
  // a terminal also sees which name server is being waited for.
  LookupRecorder recorder(stderr, isatty(STDERR_FILENO) == 1);
  LookupObserver* previous = CurrentLookupObserver();
  SetLookupObserver(&recorder);
  auth = DetectFamily(&found);
  SetLookupObserver(previous);
  if (auth != nullptr) {
    printf("%s", found->line);
    fflush(stdout);
    return auth;
  }
  fputs(recorder.DetectionCauses().c_str(), stderr);
  fflush(stderr);
  printf("No authentication method detected\n");
  ExitProcess(-1);
}
