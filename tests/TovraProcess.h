#ifndef TOVRA_TESTS_TOVRAPROCESS_H
#define TOVRA_TESTS_TOVRAPROCESS_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// What a run waits for before it goes on: the output so far shows it, or a
/// test peer's record does (it is asked again every few milliseconds).
using OutputCondition = std::function<bool(const std::string& out, const std::string& err)>;

/// Where a pseudo-terminal takes a child's streams' place of pipes.
enum class Terminal {
  kNone,
  /// Standard error alone (not the controlling terminal); standard input
  /// and output are /dev/null. Errors() is what the terminal received.
  kStderr,
  /// All three, as the controlling terminal of a session of its own (30
  /// rows, 120 columns). Output() is the screen; Send types.
  kAll,
};

/// A child process with pipes whose output a thread collects as it comes, so
/// that a test can wait for a line, type the next command, and so on. The one
/// process runner of the tests: RunProcess and SimProcess run on it.
class ChildProcess {
 public:
  /// argv[0] is the program (run under $TOVRA_EMULATOR when it is one of
  /// this build's); env entries are set (an empty value unsets).
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
               Terminal terminal = Terminal::kNone);
  /// Kills the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  /// The pseudo-terminal's master end (-1 without one), for its settings.
  int terminal() const { return terminal_; }
  /// Whether the child has ended (its status then kept for Wait).
  bool Ended();
  void Send(const std::string& text);
  void CloseInput();
  void Signal(int signal);
  std::string Output() const;
  std::string Errors() const;
  /// Waits until the condition holds (false when the time is up first or the
  /// output has ended without it). It runs with the output's lock held: it
  /// reads the texts it is given, never this object.
  bool WaitUntil(const OutputCondition& condition, int timeout_ms = 10000) const;
  /// Waits until standard output holds text at least count times.
  bool WaitFor(const std::string& text, int count = 1, int timeout_ms = 10000) const;
  /// The same for standard error.
  bool WaitForErrors(const std::string& text, int count = 1, int timeout_ms = 10000) const;
  /// Waits for the end: the exit status 0..255, or -1 when it had to be killed
  /// (TimedOut() then) or ended by a signal.
  int Wait(int timeout_ms = 10000);
  bool TimedOut() const { return timed_out_; }

 private:
  void Collect(int out_fd, int err_fd);
  pid_t pid_ = -1;
  int input_ = -1;
  int terminal_ = -1;
  int status_ = -2;
  bool timed_out_ = false;
  bool drained_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool finished_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

/// A run of a program (by default the built tovra) to its end: standard input
/// fed from a string, standard output and error collected, a hard time limit.
struct ProcessResult {
  int exit_status = -1;  // 0..255, or -1 when killed or not started
  bool timed_out = false;
  std::string out;
  std::string err;
};

/// Input that waits for an event: written once `until` holds.
struct InputStep {
  OutputCondition until;
  std::string input;
};

struct ProcessOptions {
  std::vector<std::string> args;           // after the program name
  std::map<std::string, std::string> env;  // an empty value unsets
  std::string input;
  int timeout_ms = 20000;
  /// Written after `input`, each once its condition holds (a keep-alive the
  /// peer received, a line in the output); standard input closes after the
  /// last. A condition that does not come within 10 s fails the test, and
  /// the run goes on.
  std::vector<InputStep> steps;
  /// When this holds (the run has failed in a way the test retries), the
  /// steps left are not waited for: standard input closes at once.
  OutputCondition give_up;
  std::string program;  // default: TOVRA_BINARY (prefixed by $TOVRA_WRAPPER, e.g. valgrind)
};

ProcessResult RunProcess(const ProcessOptions& options);

/// What a function run in a child of its own came to.
struct ChildReport {
  int exit_status = -1;  // 0..255, or -1 when ended by a signal
  std::string text;      // what it wrote to its report descriptor
};

/// Runs body in a forked child, for what must not touch the test process (a
/// changed user, a mount namespace, a process-wide setting, an exec): body
/// writes its report to the descriptor it is given (closed on exec) and
/// returns the exit status. The child dies with the calling thread and
/// within timeout_ms (an alarm, kept across an exec).
ChildReport RunInChild(const std::function<int(int report)>& body, int timeout_ms = 20000);

/// Puts $TOVRA_EMULATOR (set by a cross build's tests, e.g. "qemu-mips -L
/// /usr/mips-linux-gnu") before argv when argv[0] is one of this build's
/// programs, so that the target's binaries run here under qemu-user.
void PrefixEmulator(std::vector<std::string>& argv);

/// The command that runs the built tovra: $TOVRA_WRAPPER (e.g. valgrind)
/// followed by the binary (under $TOVRA_EMULATOR in a cross build).
std::vector<std::string> TovraCommand();

/// How much longer waits may be under a wrapper or an emulator:
/// TOVRA_TIMEOUT_SCALE, or 5 whenever TOVRA_WRAPPER or TOVRA_EMULATOR is set, else 1.
int TimeScale();

/// The words of a command line held in an environment variable (none if unset).
std::vector<std::string> WordsOf(const char* variable);

/// How often text occurs in haystack.
int CountOf(const std::string& haystack, const std::string& text);

/// A fresh temporary directory (removed by the destructor).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  /// Writes a file in the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

/// One of this build's programs copied where any user may run it (a folder
/// of mode 0755 in /tmp), for the tests that run it as another uid: the
/// build tree may lie in a folder only its owner can enter, and the other
/// user would then fail to start it rather than show what the test looks
/// for. command() runs the copy as the original would run ($TOVRA_WRAPPER
/// before tovra, $TOVRA_EMULATOR in a cross build); error() says why there
/// is no copy (command() is then empty).
class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& program);
  std::vector<std::string> command() const;
  const std::string& error() const { return error_; }

 private:
  TempDir dir_;
  std::string original_;
  std::string path_;
  std::string error_;
};

#endif
