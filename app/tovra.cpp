// TOVRA: console login client. Detects the provider's server family, then
// runs the interactive shell or the command-line mode.
#include <cstdio>
#include <new>

#include "app/Detection.h"
#include "app/Globals.h"
#include "app/Shell.h"

int main(int argc, char** argv) {
  auth = DetectMethod();
  Semaphore = new (std::nothrow) std::mutex;
  if (Semaphore == nullptr) {
    printf("Failed to create Semaphore. Exiting...\n");
    fflush(stdout);
    return -1;
  }
  if (argc < 2) InteractiveInterface();
  CommandLineInterface(argc, argv);
  delete auth;
  auth = nullptr;
  return 0;
}
