#include "sim/PtyRelay.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "platform/Clock.h"

namespace sim {

namespace {

const char kShellPrompt[] = "TOVRA> ";
const char* const kPrompts[] = {kShellPrompt, "Enter Username: ", "Enter Password: "};
/// How long to wait for the program to enter its password mode.
constexpr int kPasswordModeWaitMs = 1000;
/// Output kept to tell whether the program now waits at a prompt.
constexpr size_t kRecentBytes = 32;

volatile sig_atomic_t interrupted = 0;
void OnSignal(int) { interrupted = 1; }

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool EndsWith(const std::string& text, const char* suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

/// Passes the program's output on, counting its shell prompts and holding
/// back a possible prompt's first bytes so that the hint can go before the
/// prompt at which the user takes over.
class OutputFilter {
 public:
  OutputFilter(size_t hint_before_prompt, std::string hint, bool strip_cr)
      : hint_at_(hint_before_prompt), hint_(std::move(hint)), strip_cr_(strip_cr) {}

  void Feed(const char* data, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
      char c = data[i];
      if (strip_cr_ && c == '\r') continue;
      // More output: the program was not waiting at the held prompt.
      out += waiting_;
      waiting_.clear();
      held_ += c;
      recent_ += c;
      if (recent_.size() > kRecentBytes) recent_.erase(0, recent_.size() - kRecentBytes);
      if (c == kShellPrompt[held_.size() - 1] && held_.size() == sizeof kShellPrompt - 1) {
        ++prompts_;
        if (prompts_ == hint_at_ && !hint_.empty()) out += hint_ + "\n";
        if (hold_prompts_) waiting_ = held_;
        else out += held_;
        held_.clear();
      } else if (c != kShellPrompt[held_.size() - 1]) {
        // No prompt after all: let the held bytes go, except a fresh start.
        bool restart = c == kShellPrompt[0];
        out += held_.substr(0, held_.size() - (restart ? 1 : 0));
        held_ = restart ? std::string(1, c) : std::string();
      }
    }
    WriteAll(STDOUT_FILENO, out.data(), out.size());
  }

  /// From now on a shell prompt is shown only when Release() is called, just
  /// before a line is typed, so that whatever else reaches the terminal in
  /// between (the simulator's lines) does not split prompt and line.
  void HoldPrompts() { hold_prompts_ = true; }
  void Release() {
    WriteAll(STDOUT_FILENO, waiting_.data(), waiting_.size());
    waiting_.clear();
  }

  size_t prompts() const { return prompts_; }
  /// The output ends at one of the program's prompts (0 none, 1 shell, ...).
  int AtPrompt() const {
    if (!held_.empty()) return 0;
    for (int i = 0; i < 3; ++i) {
      if (EndsWith(recent_, kPrompts[i])) return i + 1;
    }
    return 0;
  }
  void Typed() { recent_.clear(); }

 private:
  size_t hint_at_;
  std::string hint_;
  bool strip_cr_;
  bool hold_prompts_ = false;
  std::string held_;
  std::string waiting_;
  std::string recent_;
  size_t prompts_ = 0;
};

/// Reads whole lines from a piped standard input.
class LineSource {
 public:
  /// Takes what is readable now; false once the input has ended.
  bool Fill() {
    char buffer[4096];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  /// The next line with its newline, when one is complete (or the input
  /// ended after a last line without one).
  bool Next(std::string* line) {
    size_t newline = pending_.find('\n');
    if (newline == std::string::npos) {
      if (!ended_ || pending_.empty()) return false;
      pending_ += '\n';
      newline = pending_.size() - 1;
    }
    *line = pending_.substr(0, newline + 1);
    pending_.erase(0, newline + 1);
    return true;
  }
  bool Done() const { return ended_ && pending_.empty(); }

 private:
  std::string pending_;
  bool ended_ = false;
};

struct Args {
  std::string presets;
  std::string hint;
  int pace_ms = 2000;
  std::vector<char*> program;
};

bool ParseArgs(int argc, char** argv, Args* out) {
  if (argc < 1) return false;
  out->presets = argv[0];
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    if (i + 1 >= argc) return false;
    if (strcmp(argv[i], "--hint") == 0) {
      out->hint = argv[++i];
    } else if (strcmp(argv[i], "--pace") == 0) {
      double seconds = atof(argv[++i]);
      // Half a minute apart is already slower than any demo needs.
      if (seconds < 0 || seconds > 30) return false;
      out->pace_ms = static_cast<int>(seconds * 1000);
    } else {
      return false;
    }
  }
  if (i >= argc - 1) return false;
  for (++i; i < argc; ++i) out->program.push_back(argv[i]);
  out->program.push_back(nullptr);
  return true;
}

/// Waits until the program reads its password (echo off, only the newline
/// echoed): a line typed before that would be flushed by its mode switch.
void WaitForPasswordMode(int master) {
  long long deadline = platform::MonotonicMs() + kPasswordModeWaitMs;
  termios t{};
  while (platform::MonotonicMs() < deadline) {
    if (tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0 && (t.c_lflag & ECHONL) != 0) {
      return;
    }
    usleep(10000);
  }
}

/// Sets or clears the pseudo-terminal's echo (the master's modes are the
/// slave's).
void SetEcho(int master, bool on) {
  termios t{};
  if (tcgetattr(master, &t) != 0) return;
  if (on) t.c_lflag |= ECHO;
  else t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(master, TCSANOW, &t);
}

/// Types a line into the program. The relay shows it itself, before the
/// program can act on it, so that the simulator's lines never come between
/// the prompt and the line; a password is not shown.
void TypeLine(int master, const std::string& line, bool secret) {
  if (!secret) WriteAll(STDOUT_FILENO, line.data(), line.size());
  WriteAll(master, line.data(), line.size());
}

}  // namespace

int RunRelay(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, &args)) {
    fprintf(stderr, "tovra-sim: --relay PRESETS [--hint TEXT] [--pace SECONDS] -- PROGRAM\n");
    return 2;
  }
  std::vector<std::string> presets;
  std::ifstream file(args.presets);
  if (!file) {
    fprintf(stderr, "tovra-sim: cannot read %s\n", args.presets.c_str());
    return 2;
  }
  for (std::string line; std::getline(file, line);) {
    if (!line.empty()) presets.push_back(line + "\n");
  }

  bool terminal_in = isatty(STDIN_FILENO) != 0;
  winsize size{};
  bool have_size = terminal_in && ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0;
  int master = -1;
  pid_t child = forkpty(&master, nullptr, nullptr, have_size ? &size : nullptr);
  if (child < 0) {
    fprintf(stderr, "tovra-sim: cannot open a pseudo-terminal: %s\n", strerror(errno));
    return 2;
  }
  if (child == 0) {
    execvp(args.program[0], args.program.data());
    fprintf(stderr, "tovra-sim: cannot run %s: %s\n", args.program[0], strerror(errno));
    _exit(127);
  }

  // The relay shows typed lines itself until a terminal takes over.
  SetEcho(master, false);

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  OutputFilter output(presets.size() + 1, args.hint, isatty(STDOUT_FILENO) == 0);
  LineSource lines;
  termios saved{};
  bool raw = false;
  size_t typed = 0;
  bool sent_eof = false;
  long long next_line_ms = 0;

  while (!interrupted) {
    bool user_turn = typed == presets.size() && output.prompts() > presets.size();
    if (user_turn && terminal_in && !raw && tcgetattr(STDIN_FILENO, &saved) == 0) {
      // Keys go to the program as typed; its pseudo-terminal echoes them.
      // Output processing stays on, so the simulator's lines still break.
      termios keys = saved;
      keys.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                             ICRNL | IXON);
      keys.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
      keys.c_cc[VMIN] = 1;
      keys.c_cc[VTIME] = 0;
      raw = tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
      SetEcho(master, true);
    }
    bool want_input = user_turn && !sent_eof && (terminal_in || !lines.Done());
    pollfd fds[2] = {{master, POLLIN, 0}, {STDIN_FILENO, static_cast<short>(want_input ? POLLIN : 0), 0}};
    int ready = poll(fds, want_input ? 2 : 1, 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[4096];
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the program has ended (EIO on Linux)
      output.Feed(buffer, static_cast<size_t>(n));
    }
    if (typed < presets.size()) {
      if (output.AtPrompt() == 1 && output.prompts() == typed + 1) {
        TypeLine(master, presets[typed], false);
        output.Typed();
        ++typed;
      }
      continue;
    }
    if (!user_turn) continue;
    if (terminal_in) {
      if (ready > 0 && want_input && (fds[1].revents & (POLLIN | POLLHUP))) {
        char keys[256];
        ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
        if (n > 0) WriteAll(master, keys, static_cast<size_t>(n));
        else if (n == 0) sent_eof = WriteAll(master, "\x04", 1);
      }
      continue;
    }
    output.HoldPrompts();
    if (ready > 0 && want_input && (fds[1].revents & (POLLIN | POLLHUP))) lines.Fill();
    int prompt = output.AtPrompt();
    if (prompt == 0 || platform::MonotonicMs() < next_line_ms || sent_eof) continue;
    std::string line;
    if (lines.Next(&line)) {
      output.Release();
      if (prompt == 3) WaitForPasswordMode(master);
      TypeLine(master, line, prompt == 3);
      output.Typed();
      next_line_ms = platform::MonotonicMs() + args.pace_ms;
    } else if (lines.Done()) {
      // End of the piped input: the end-of-file key at the prompt.
      output.Release();
      sent_eof = WriteAll(master, "\x04", 1);
      output.Typed();
    }
  }

  output.Release();
  if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (interrupted) kill(child, SIGTERM);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  close(master);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace sim
