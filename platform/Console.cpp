#include "platform/Console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace platform {
namespace {

/// Standard input, read through a buffer of our own rather than stdio's so
/// that a wait for it can also watch the interrupt descriptor without
/// missing bytes that a buffer already holds.
struct Input {
  unsigned char buffer[4096];
  size_t start = 0;
  size_t end = 0;
  int pushed = -1;
  int interrupt_fd = -1;
};
Input input;

/// The settings a password prompt replaced, for RestoreTerminal.
termios saved_terminal{};
std::atomic<bool> echo_off{false};
/// The settings of the password prompt, applied again when the process is
/// continued after a stop (the shell that resumed it may have set its own).
termios quiet_terminal{};

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

/// Fills the buffer; false at end of input, on an error or an interrupt.
bool Fill() {
  for (;;) {
    if (input.interrupt_fd >= 0) {
      pollfd p[2] = {{input.interrupt_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      int r = poll(p, 2, -1);
      if (r < 0 && errno != EINTR) return false;
      if (r < 0) continue;
      if ((p[0].revents & (POLLIN | POLLHUP)) != 0) return false;
      if (p[1].revents == 0) continue;
    }
    ssize_t got = read(STDIN_FILENO, input.buffer, sizeof input.buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    input.start = 0;
    input.end = static_cast<size_t>(got);
    return true;
  }
}

/// Ctrl-\ at the password prompt ends the process as it always did, but
/// never leaves the terminal without echo: echo first, then the default action.
void OnQuitAtPassword(int signal) {
  RestoreTerminal();
  ::signal(signal, SIG_DFL);
  raise(signal);
}

/// Ctrl-Z at the password prompt: the shell gets the terminal back with
/// echo, and the prompt gets its echo-off back when continued (OnContinue).
void OnStopAtPassword(int signal) {
  int saved_errno = errno;
  if (echo_off.load()) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction ours {};
  sigaction(signal, &stop, &ours);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);  // stops here until continued
  sigprocmask(SIG_BLOCK, &only, nullptr);
  sigaction(signal, &ours, nullptr);
  errno = saved_errno;
}

void OnContinue(int) {
  int saved_errno = errno;
  if (echo_off.load()) tcsetattr(STDIN_FILENO, TCSANOW, &quiet_terminal);
  errno = saved_errno;
}

}  // namespace

int ReadInputByte() {
  if (input.pushed >= 0) {
    int c = input.pushed;
    input.pushed = -1;
    return c;
  }
  // A pending interrupt wins over bytes that are already buffered.
  if (input.interrupt_fd >= 0 && Readable(input.interrupt_fd)) return -1;
  if (input.start == input.end && !Fill()) return -1;
  return input.buffer[input.start++];
}

void UnreadInputByte(int c) {
  if (c >= 0) input.pushed = c & 0xFF;
}

void SetInputInterrupt(int fd) { input.interrupt_fd = fd; }

void RestoreTerminal() {
  if (echo_off.exchange(false)) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
}

bool ReadLine(char* buffer, size_t size, size_t* length) {
  if (length != nullptr) *length = 0;
  if (buffer == nullptr || size < 2) return false;
  buffer[0] = '\0';
  // As fgets: up to size - 1 bytes, through the newline; a line cut short
  // by the end of input still counts.
  size_t n = 0;
  while (n + 1 < size) {
    int c = ReadInputByte();
    if (c < 0) break;
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  if (length != nullptr) *length = n;
  return n > 0;
}

bool ReadPassword(const char* prompt, char* buffer, size_t size) {
  if (buffer == nullptr || size < 2) return false;
  buffer[0] = '\0';

  // Echo goes off before the prompt shows: what is typed once the prompt is
  // seen must neither appear nor be flushed away by the change.
  termios saved{};
  bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  struct sigaction quit_before {};
  struct sigaction stop_before {};
  struct sigaction continue_before {};
  if (terminal) {
    struct sigaction on_signal {};
    sigemptyset(&on_signal.sa_mask);
    on_signal.sa_flags = SA_RESTART;
    on_signal.sa_handler = OnQuitAtPassword;
    sigaction(SIGQUIT, &on_signal, &quit_before);
    on_signal.sa_handler = OnStopAtPassword;
    sigaction(SIGTSTP, &on_signal, &stop_before);
    on_signal.sa_handler = OnContinue;
    sigaction(SIGCONT, &on_signal, &continue_before);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    saved_terminal = saved;
    quiet_terminal = quiet;
    echo_off.store(true);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  fputs(prompt ? prompt : "", stdout);
  fflush(stdout);
  size_t taken = 0;
  bool got = ReadLine(buffer, size, &taken);
  // Echo comes back first, whatever ended the read (a signal included).
  if (terminal) {
    RestoreTerminal();
    sigaction(SIGQUIT, &quit_before, nullptr);
    sigaction(SIGTSTP, &stop_before, nullptr);
    sigaction(SIGCONT, &continue_before, nullptr);
  }
  if (!got) {
    buffer[0] = '\0';
    return false;
  }
  // The line's end is found by the bytes read: a NUL typed in the line
  // must not make it look cut and cost the next line.
  bool whole = buffer[taken - 1] == '\n';
  if (whole) buffer[taken - 1] = '\0';
  size_t n = strlen(buffer);
  if (!whole) {
    // An over-long line: its tail must never run as a command and reach the
    // screen, so the rest of the line is dropped.
    int c;
    while ((c = ReadInputByte()) != '\n' && c != -1) {
    }
  }
  if (n > 0 && buffer[n - 1] == '\r') buffer[--n] = '\0';
  return true;
}

}  // namespace platform
