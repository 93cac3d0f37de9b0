#include "sim/PtyRelay.h"

#include <fcntl.h>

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
      for (int kind = 0; kind < 3; ++kind) {
        if (EndsWith(recent_, kPrompts[kind])) prompt_ = kind + 1;
      }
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
  /// The prompt the program has shown since the last line typed (0 none,
  /// 1 shell, 2 username, 3 password): it now reads its input, whatever it
  /// prints meanwhile (debug lines, the keep-alive thread's words).
  int AtPrompt() const { return prompt_; }
  void Typed() {
    recent_.clear();
    prompt_ = 0;
  }

 private:
  size_t hint_at_;
  std::string hint_;
  bool strip_cr_;
  bool hold_prompts_ = false;
  std::string held_;
  std::string waiting_;
  std::string recent_;
  int prompt_ = 0;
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

/// The program under the relay. A person at a terminal gets it on a
/// pseudo-terminal (line editing, a password read without echo); piped input
/// gets it on pipes, as if the input were piped to it, so that it neither
/// edits nor echoes lines and the end of the input is its end of input.
struct Child {
  pid_t pid = -1;
  int input = -1;   // its standard input: the master, or a pipe's end
  int output = -1;  // its standard output and error: the master, or a pipe's end
  bool pty = false;
};

bool StartOnPty(char* const* program, Child* child) {
  winsize size{};
  bool have_size = ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, have_size ? &size : nullptr);
  if (pid < 0) {
    fprintf(stderr, "tovra-sim: cannot open a pseudo-terminal: %s\n", strerror(errno));
    return false;
  }
  if (pid == 0) {
    execvp(program[0], program);
    fprintf(stderr, "tovra-sim: cannot run %s: %s\n", program[0], strerror(errno));
    _exit(127);
  }
  *child = Child{pid, master, master, true};
  return true;
}

bool StartOnPipes(char* const* program, Child* child) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    fprintf(stderr, "tovra-sim: cannot start %s: %s\n", program[0], strerror(errno));
    return false;
  }
  if (pid == 0) {
    // One pipe for both streams keeps the order the program wrote them in.
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    execvp(program[0], program);
    fprintf(stderr, "tovra-sim: cannot run %s: %s\n", program[0], strerror(errno));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  *child = Child{pid, in[1], out[0], false};
  return true;
}

/// Reads the preset lines, each with its newline; false when the file cannot be read.
bool ReadPresets(const std::string& path, std::vector<std::string>* presets) {
  std::ifstream file(path);
  if (!file) return false;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty()) presets->push_back(line + "\n");
  }
  return true;
}

/// Types a line into the program. On pipes the relay shows it itself (the
/// program does not echo), before the program can act on it, so that the
/// simulator's lines never come between the prompt and the line; a password
/// is not shown. On a pseudo-terminal the program's own echo shows it.
void TypeLine(const Child& child, const std::string& line, bool secret) {
  if (!child.pty && !secret) WriteAll(STDOUT_FILENO, line.data(), line.size());
  WriteAll(child.input, line.data(), line.size());
}

/// One demo: the presets at the first prompts, the hint, then the user's
/// keys (a terminal) or lines (piped input) until the program ends.
class Relay {
 public:
  Relay(Child child, std::vector<std::string> presets, const Args& args, bool terminal_in)
      : child_(child), presets_(std::move(presets)), pace_ms_(args.pace_ms),
        terminal_in_(terminal_in),
        output_(presets_.size() + 1, args.hint, isatty(STDOUT_FILENO) == 0) {}

  /// Relays until the program's output ends or a signal came.
  void Run() {
    while (!interrupted) {
      if (UserTurn() && terminal_in_ && !raw_) TakeOverTerminal();
      bool want_input = UserTurn() && !input_closed_ && (terminal_in_ || !lines_.Done());
      pollfd fds[2] = {{child_.output, POLLIN, 0},
                       {STDIN_FILENO, static_cast<short>(want_input ? POLLIN : 0), 0}};
      int ready = poll(fds, want_input ? 2 : 1, 50);
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !PassOutput()) break;
      bool input_ready = ready > 0 && want_input && (fds[1].revents & (POLLIN | POLLHUP));
      if (typed_ < presets_.size()) {
        TypePreset();
      } else if (UserTurn() && terminal_in_) {
        if (input_ready) ForwardKeys();
      } else if (UserTurn()) {
        if (input_ready) lines_.Fill();
        TypePipedLine();
      }
    }
  }

  /// Gives the terminal back and waits for the program: its exit status.
  int Finish() {
    output_.Release();
    if (raw_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    if (interrupted) kill(child_.pid, SIGTERM);
    int status = 0;
    while (waitpid(child_.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (child_.input != child_.output && child_.input >= 0 && !input_closed_) close(child_.input);
    close(child_.output);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
  }

 private:
  bool UserTurn() const { return typed_ == presets_.size() && output_.prompts() > presets_.size(); }

  /// false once the program's output has ended (EIO on Linux for a pty).
  bool PassOutput() {
    char buffer[4096];
    ssize_t n = read(child_.output, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    output_.Feed(buffer, static_cast<size_t>(n));
    return true;
  }

  void TypePreset() {
    if (output_.AtPrompt() != 1 || output_.prompts() != typed_ + 1) return;
    TypeLine(child_, presets_[typed_], false);
    output_.Typed();
    ++typed_;
  }

  /// Keys go to the program as typed; its pseudo-terminal (or its line
  /// editor) echoes them. Output processing stays on, so the simulator's
  /// lines still break.
  void TakeOverTerminal() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios keys = saved_;
    keys.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    keys.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    raw_ = tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
  }

  void ForwardKeys() {
    char keys[256];
    ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
    if (n > 0) WriteAll(child_.input, keys, static_cast<size_t>(n));
    // The terminal's end: the end-of-file key, as typed.
    else if (n == 0) input_closed_ = WriteAll(child_.input, "\x04", 1);
  }

  /// The next piped line at the program's prompt, paced; at the end of the
  /// input the program's input ends too, so that every prompt from then on
  /// (a Username, a Password, the shell's) reads the end of input.
  void TypePipedLine() {
    output_.HoldPrompts();
    int prompt = output_.AtPrompt();
    if (prompt == 0 || input_closed_ || platform::MonotonicMs() < next_line_ms_) return;
    std::string line;
    if (lines_.Next(&line)) {
      output_.Release();
      TypeLine(child_, line, prompt == 3);
      output_.Typed();
      next_line_ms_ = platform::MonotonicMs() + pace_ms_;
    } else if (lines_.Done()) {
      output_.Release();
      close(child_.input);
      input_closed_ = true;
      output_.Typed();
    }
  }

  Child child_;
  std::vector<std::string> presets_;
  int pace_ms_;
  bool terminal_in_;
  OutputFilter output_;
  LineSource lines_;
  termios saved_{};
  bool raw_ = false;
  size_t typed_ = 0;
  bool input_closed_ = false;
  long long next_line_ms_ = 0;
};

}  // namespace

int RunRelay(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, &args)) {
    fprintf(stderr, "tovra-sim: --relay PRESETS [--hint TEXT] [--pace SECONDS] -- PROGRAM\n");
    return 2;
  }
  std::vector<std::string> presets;
  if (!ReadPresets(args.presets, &presets)) {
    fprintf(stderr, "tovra-sim: cannot read %s\n", args.presets.c_str());
    return 2;
  }
  const bool terminal_in = isatty(STDIN_FILENO) != 0;
  Child child;
  if (!(terminal_in ? StartOnPty(args.program.data(), &child)
                    : StartOnPipes(args.program.data(), &child))) {
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Relay relay(child, std::move(presets), args, terminal_in);
  relay.Run();
  return relay.Finish();
}

}  // namespace sim
