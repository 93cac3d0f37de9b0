/*
 * Starts a program as a child with its standard streams on pipes or a pseudo-terminal, feeds it
 * input and gathers what it prints. A reader thread appends the output under a mutex and signals a
 * condition variable, on which the waiting calls sleep. RunProcess builds a scripted run on this:
 * first input, steps that each wait for a condition, end of input, then exit status and texts. The
 * other helpers put wrapper or emulator words before a command, stretch time limits to match, and
 * provide temporary folders, program copies and forked function bodies.
 */
#include "tests/TovraProcess.h"

#include "tests/ProcessGuard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a condition is asked again when no output came: a peer's record
// changes without a word on the pipes.
constexpr milliseconds kConditionPoll(10);
// How long an input step waits for its condition before the run goes on.
constexpr int kStepWaitMs = 10000;

// The run's processes and folders end with the test binary, however it ends.
class RunGuardEnvironment : public testing::Environment {
 public:
  void SetUp() override { StartRunGuard(); }
};

// Registered during static initialisation, before the tests run. Googletest owns the object from
// then on, so it must not be deleted here.
testing::Environment* const kRunGuard = testing::AddGlobalTestEnvironment(new RunGuardEnvironment);

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           const std::map<std::string, std::string>& env, Terminal terminal) {
  PrefixEmulator(argv);
  // in, out, err: the child's end first, ours second; a terminal's master
  // stands in for ours of the streams it takes.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  std::string slave;
  int master = -1;
  if (terminal == Terminal::kNone) {
    // Close-on-exec matters: dup2 clears the flag on 0, 1 and 2, while the originals vanish at
    // exec. Otherwise the child would hold the write end of its own input and never see end of
    // file.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return;
  } else {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = ptsname(master);
    terminal_ = master;
    if (terminal == Terminal::kAll) {
      // Separate duplicates of the master let input, reader and terminal_ each close their own
      // descriptor. err_pipe stays -1 here, as the terminal merges both streams and all output
      // lands in out_.
      in_pipe[1] = fcntl(master, F_DUPFD_CLOEXEC, 0);
      out_pipe[0] = fcntl(master, F_DUPFD_CLOEXEC, 0);
    } else {
      err_pipe[0] = fcntl(master, F_DUPFD_CLOEXEC, 0);
    }
  }
  // Writing to a child that has gone then fails with an error, which ends Send, instead of killing
  // the test binary.
  signal(SIGPIPE, SIG_IGN);
  pid_ = fork();
  if (pid_ == 0) {
    if (terminal == Terminal::kNone) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
    } else if (terminal == Terminal::kStderr) {
      int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
      int null = open("/dev/null", O_RDWR);
      if (fd < 0 || null < 0) _exit(127);
      dup2(null, 0);
      dup2(null, 1);
      dup2(fd, 2);
    } else {
      // Only a session leader without a controlling terminal can acquire one, so setsid comes
      // before TIOCSCTTY.
      setsid();
      int fd = open(slave.c_str(), O_RDWR);
      if (fd < 0) _exit(127);
      ioctl(fd, TIOCSCTTY, 0);
      winsize size{30, 120, 0, 0};
      ioctl(fd, TIOCSWINSZ, &size);
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // An empty value removes the variable, so this map cannot set one to the empty string.
    for (const auto& [name, value] : env) {
      if (value.empty()) unsetenv(name.c_str());
      else setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    // Reached only when execvp failed. _exit keeps the forked copy from running the test binary's
    // exit handlers or flushing its buffered output a second time.
    _exit(127);
  }
  // The parent must drop the child's ends, or the reader would never see end of file on the pipes.
  for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1]}) {
    if (fd >= 0) close(fd);
  }
  input_ = in_pipe[1];
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  if (pid_ < 0) {
    for (int fd : {out_fd, err_fd}) {
      if (fd >= 0) close(fd);
    }
    return;
  }
  reader_ = std::thread([this, out_fd, err_fd] { Collect(out_fd, err_fd); });
}

// A status_ of -2 means the child has not been reaped. The reader uses this object's members, so
// it is joined before they go.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && status_ == -2) {
    kill(pid_, SIGKILL);
    Wait(5000);
  }
  CloseInput();
  // A grandchild may still hold the pipes open: the reader stops anyway.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (terminal_ >= 0) close(terminal_);
}

// Owns both descriptors and closes them. The 100 ms poll limit bounds how long a set stop_ goes
// unnoticed; poll skips entries whose descriptor is negative.
void ChildProcess::Collect(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  // A terminal takes one of the two, or both: the other stays -1.
  int open_count = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
  while (open_count > 0 && !stop_) {
    int r = poll(fds, 2, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can come without POLLIN. The read then returns 0, or fails on a terminal master
      // whose other side is closed, and either way the stream is closed below.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard<std::mutex> hold(mutex_);
        (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // Set under the lock, so a waiter cannot test finished_, miss the notification and sleep on.
  std::lock_guard<std::mutex> hold(mutex_);
  finished_ = true;
  changed_.notify_all();
}

// Continues after short writes and blocks while the pipe is full. On an error the rest of the text
// is dropped without a report.
void ChildProcess::Send(const std::string& text) {
  size_t done = 0;
  while (input_ >= 0 && done < text.size()) {
    ssize_t n = write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

// Does not block, but reaps the child if it has ended. An exit with 255 is stored as 255, death by
// a signal as -1.
bool ChildProcess::Ended() {
  if (pid_ <= 0 || status_ != -2) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

// Once the child is reaped its pid may belong to another process, hence the check on status_.
void ChildProcess::Signal(int signal) {
  if (pid_ > 0 && status_ == -2) kill(pid_, signal);
}

std::string ChildProcess::Output() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return out_;
}

std::string ChildProcess::Errors() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return err_;
}

// The condition runs with mutex_ held, so it must not call Output or Errors of the same child. It
// is asked before the deadline is checked, so even a zero timeout asks once.
bool ChildProcess::WaitUntil(const OutputCondition& condition, int timeout_ms) const {
  const Clock::time_point deadline = Clock::now() + milliseconds(timeout_ms);
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    if (condition(out_, err_)) return true;
    Clock::time_point now = Clock::now();
    if (finished_ || now >= deadline) return false;
    changed_.wait_until(hold, std::min(deadline, now + kConditionPoll));
  }
}

bool ChildProcess::WaitFor(const std::string& text, int count, int timeout_ms) const {
  return WaitUntil(
      [&](const std::string& out, const std::string&) { return CountOf(out, text) >= count; },
      timeout_ms);
}

bool ChildProcess::WaitForErrors(const std::string& text, int count, int timeout_ms) const {
  return WaitUntil(
      [&](const std::string&, const std::string& err) { return CountOf(err, text) >= count; },
      timeout_ms);
}

// The result is kept, so later calls return it again. A child still running at the deadline is
// killed and reaped, and gives -1 with timed_out_ set.
int ChildProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  if (timed_out_) return status_;
  if (status_ == -2) {
    const Clock::time_point deadline = Clock::now() + milliseconds(timeout_ms);
    int status = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) return status_ = -1;
      if (Clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        timed_out_ = true;
        return status_ = -1;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (!drained_) {
    // What the child wrote before it ended is still in the pipes.
    std::unique_lock<std::mutex> hold(mutex_);
    // Bounded, because a grandchild can hold the pipes open after the child has ended; drained_
    // makes later calls skip this wait.
    changed_.wait_for(hold, std::chrono::seconds(2), [&] { return finished_; });
    drained_ = true;
  }
  return status_;
}

ProcessResult RunProcess(const ProcessOptions& options) {
  ProcessResult result;
  std::vector<std::string> argv;
  int scale = 1;
  if (options.program.empty()) {
    argv = TovraCommand();
    scale = TimeScale();
  } else {
    argv.push_back(options.program);
  }
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  ChildProcess child(argv, options.env);
  if (!child.started()) return result;

  const Clock::time_point deadline =
      Clock::now() + milliseconds(static_cast<long long>(options.timeout_ms) * scale);
  // Never negative: past the deadline each remaining step still asks its condition once, and Wait
  // checks once before it kills.
  auto left_ms = [&deadline] {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
  };
  child.Send(options.input);
  for (size_t i = 0; i < options.steps.size(); ++i) {
    const InputStep& step = options.steps[i];
    bool gave_up = false;
    auto until = [&](const std::string& out, const std::string& err) {
      // give_up is asked first and wins over the step's own condition. The break below skips the
      // remaining input, but the run is still closed, waited for and reported.
      gave_up = options.give_up && options.give_up(out, err);
      return gave_up || step.until(out, err);
    };
    bool came = child.WaitUntil(until, std::min(kStepWaitMs * scale, left_ms()));
    if (gave_up) break;
    if (!came) {
      ADD_FAILURE() << "input step " << i + 1
                    << " waited in vain for its condition; output so far:\n"
                    << child.Output() << "\nstandard error:\n"
                    << child.Errors();
    }
    child.Send(step.input);
  }
  child.CloseInput();
  int status = child.Wait(left_ms());
  result.timed_out = child.TimedOut();
  result.exit_status = status;
  result.out = child.Output();
  result.err = child.Errors();
  return result;
}

// Splits at whitespace only and knows no quoting: a 'b c' gives three words. An unset variable
// gives none.
std::vector<std::string> WordsOf(const char* variable) {
  std::vector<std::string> words;
  std::istringstream in(getenv(variable) ? getenv(variable) : "");
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Compares argv[0] with the exact paths of the built binaries. A command from TovraCommand that
// already starts with an emulator or wrapper word no longer matches, so the constructor's call
// does not add the emulator twice.
void PrefixEmulator(std::vector<std::string>& argv) {
  if (argv.empty()) return;
  bool ours = argv[0] == TOVRA_BINARY || argv[0] == TOVRA_CTL_BINARY;
#ifdef TOVRA_SIM_BINARY
  ours = ours || argv[0] == TOVRA_SIM_BINARY;
#endif
  if (!ours) return;
  std::vector<std::string> emulator = WordsOf("TOVRA_EMULATOR");
  argv.insert(argv.begin(), emulator.begin(), emulator.end());
}

std::vector<std::string> TovraCommand() {
  std::vector<std::string> binary = {TOVRA_BINARY};
  PrefixEmulator(binary);
  std::vector<std::string> argv = WordsOf("TOVRA_WRAPPER");
  argv.insert(argv.end(), binary.begin(), binary.end());
  return argv;
}

int TimeScale() {
  if (WordsOf("TOVRA_WRAPPER").empty() && WordsOf("TOVRA_EMULATOR").empty()) return 1;
  const char* scale = getenv("TOVRA_TIMEOUT_SCALE");
  int value = scale ? atoi(scale) : 0;
  // Values outside 1 to 100 fall back to 5, as does text that atoi reads as 0: "20" gives 20, "0",
  // "abc" and "101" give 5.
  return value >= 1 && value <= 100 ? value : 5;
}

// Overlapping matches count, since the search resumes one character on: "aa" occurs twice in
// "aaa".
int CountOf(const std::string& haystack, const std::string& text) {
  int count = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) {
    ++count;
  }
  return count;
}

TempDir::TempDir() {
  // Inside the run's folder, which goes with the run even when this
  // destructor never comes.
  std::string pattern =
      (RunFolder().empty() ? std::string("/tmp/tovra-test-") : RunFolder() + "/") + "XXXXXX";
  const char* made = mkdtemp(&pattern[0]);
  path_ = made ? made : "/tmp";
}

TempDir::~TempDir() {
  // /tmp is the fallback when no folder could be made, and must not be removed.
  if (path_ != "/tmp") {
    std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) {
      // Nothing to do: a leftover folder under /tmp is harmless.
    }
  }
}

ProgramCopy::ProgramCopy(const std::string& program) : original_(program) {
  std::ifstream in(program, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) error_ = program + ": cannot be read";
  if (bytes.empty() && error_.empty()) error_ = program + ": empty or missing";
  if (!error_.empty()) return;
  // The name keeps its leading slash from substr, so program must be a path that contains one.
  std::string path = dir_.path() + program.substr(program.rfind('/'));
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  bool written =
      fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (fd >= 0) close(fd);
  // The mode given to open is cut by the umask and mkdtemp makes the folder private, so both are
  // opened to other users here.
  if (!written || chmod(path.c_str(), 0755) != 0 || chmod(dir_.path().c_str(), 0755) != 0) {
    error_ = path + ": the copy could not be made: " + strerror(errno);
    return;
  }
  path_ = path;
}

// The emulator is added here because the copy's path is not one PrefixEmulator recognises.
std::vector<std::string> ProgramCopy::command() const {
  if (path_.empty()) return {};
  std::vector<std::string> argv = WordsOf("TOVRA_EMULATOR");
  argv.push_back(path_);
  if (original_ == TOVRA_BINARY) {
    std::vector<std::string> wrapper = WordsOf("TOVRA_WRAPPER");
    argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
  }
  return argv;
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string file = path_ + "/" + name;
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

ChildReport RunInChild(const std::function<int(int report)>& body, int timeout_ms) {
  ChildReport result;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return result;
  // Rounded up to whole seconds for alarm: at scale 1, 1500 ms gives 2499 / 1000 = 2. A positive
  // timeout never becomes 0, which would set no alarm.
  const auto seconds = static_cast<unsigned>((timeout_ms * TimeScale() + 999) / 1000);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after prctl; this catches one that ended
    // before it.
    if (getppid() != parent) _exit(127);
    close(report[0]);
    alarm(seconds);
    _exit(body(report[1]));
  }
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return result;
  }
  char buffer[512];
  ssize_t n;
  // Reads to end of file before waiting, so a long report cannot fill the pipe and block the
  // child.
  while ((n = read(report[0], buffer, sizeof buffer)) != 0) {
    if (n > 0) result.text.append(buffer, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  close(report[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}
