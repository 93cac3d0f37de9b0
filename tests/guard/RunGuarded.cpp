// tovra-test-guard PROGRAM [ARGS...]: runs a test program that ctest starts
// itself (a script) so that everything it starts, and its temporary files
// (TMPDIR is the run's folder), end when it ends, however it ends. The
// program takes this process's place, so ctest's kill reaches it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/ProcessGuard.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: tovra-test-guard PROGRAM [ARGS...]\n");
    return 2;
  }
  std::string folder = StartRunGuard();
  if (folder.empty()) {
    perror("tovra-test-guard: no run folder");
    return 1;
  }
  setenv("TMPDIR", folder.c_str(), 1);
  execvp(argv[1], argv + 1);
  perror(argv[1]);
  return 127;
}
