// The shell's detection: the family's line, or the failure line and the end.
#include "app/Detection.h"

#include <cstdio>
#include <string>
#include <unistd.h>

#include "app/Commands.h"
#include "app/Globals.h"
#include "auth/LookupReport.h"
#include "methods/Detection.h"
#include "platform/Verbose.h"

CAuthentication* DetectMethod(const Family* family) {
  bool terminal = isatty(STDERR_FILENO) == 1;
  bool verbose = platform::Verbose();
  // The causes go to standard error, so that standard output stays as it was;
  // a terminal also sees which name server is being waited for.
  LookupRecorder recorder(stderr, terminal, verbose);
  // The shell asks as designed: no wildcard check.
  DetectionRequest request;
  request.family = family;
  DetectionResult detected = Detect(request, &recorder);
  // The shell's object lives as long as the process.
  auth = detected.method.release();
  auth_family = detected.found;
  const Family* found = detected.found;
  const std::string causes = ForTerminal(detected.causes);
  if (verbose) {
    // With -v every later look-up (login, logout, status, keep-alive) reports
    // as well; it lives as long as the process.
    static LookupRecorder run(stderr, terminal, true, false);
    SetLookupObserver(&run);
  }
  if (auth != nullptr) {
    printf("%s", found->line);
    fflush(stdout);
    return auth;
  }
  fputs(causes.c_str(), stderr);
  fflush(stderr);
  printf("No authentication method detected\n");
  ExitProcess(-1);
}
