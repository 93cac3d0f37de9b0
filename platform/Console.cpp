#include "platform/Console.h"

#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

namespace platform {

bool ReadLine(char* buffer, size_t size) {
  if (buffer == nullptr || size < 2) return false;
  buffer[0] = '\0';
  return fgets(buffer, static_cast<int>(size), stdin) != nullptr;
}

bool ReadPassword(const char* prompt, char* buffer, size_t size) {
  if (buffer == nullptr || size < 2) return false;
  buffer[0] = '\0';
  fputs(prompt ? prompt : "", stdout);
  fflush(stdout);

  termios saved{};
  bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  bool got = fgets(buffer, static_cast<int>(size), stdin) != nullptr;
  if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!got) {
    buffer[0] = '\0';
    return false;
  }
  size_t n = strlen(buffer);
  if (n > 0 && buffer[n - 1] == '\n') {
    buffer[--n] = '\0';
  } else {
    // An over-long line: its tail must never run as a command and reach the
    // screen, so the rest of the line is dropped.
    int c;
    while ((c = getchar()) != '\n' && c != EOF) {
    }
  }
  if (n > 0 && buffer[n - 1] == '\r') buffer[--n] = '\0';
  return true;
}

}  // namespace platform
