// Signals in the shell log off as quit does, so that the provider does not
// keep a session that nobody ends.
#include "app/ShellSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "app/Commands.h"
#include "app/LoginCommands.h"
#include "platform/Console.h"

namespace {

constexpr int kCaught[] = {SIGTERM, SIGHUP, SIGINT};

std::atomic<int> pending{0};
int pipe_fds[2] = {-1, -1};

void OnSignal(int signal) {
  // The first signal is noted for the shell; any further one (the user
  // insisting, or a logout that takes too long) ends the process now, with
  // the status of a process the signal ended: the logout did not finish,
  // and quit's own status would say it did.
  int none = 0;
  if (!pending.compare_exchange_strong(none, signal)) {
    platform::RestoreTerminal();
    _exit(128 + signal);
  }
  int saved = errno;
  char byte = 1;
  ssize_t ignored = write(pipe_fds[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
  }
  return "signal";
}

}  // namespace

bool InstallShellSignals() {
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : kCaught) sigaddset(&action.sa_mask, signal);
  // Other waits go on after the handler; only the input wait watches the pipe.
  action.sa_flags = SA_RESTART;
  for (int signal : kCaught) {
    if (sigaction(signal, &action, nullptr) != 0) return false;
  }
  platform::SetInputInterrupt(pipe_fds[0]);
  return true;
}

int PendingShellSignal() { return pending.load(); }

void ActOnShellSignal() {
  int signal = pending.load();
  if (signal == 0) return;
  // The cursor may sit after a prompt or a ^C: start the note on a line of its own.
  if (isatty(STDERR_FILENO)) fputc('\n', stderr);
  if (!SessionOpen()) {
    fprintf(stderr, "tovra: %s: no session open, ending\n", SignalName(signal));
    ExitProcess(-1);
  }
  fprintf(stderr, "tovra: %s: logging off (a second signal ends tovra at once)\n",
          SignalName(signal));
  fflush(stderr);
  char none[] = "";
  DoQuit(none);
}
