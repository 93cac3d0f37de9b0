#include "tests/TovraProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

long long NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/// How much longer a wrapped (valgrind) or emulated (qemu-user) binary may
/// take: TOVRA_TIMEOUT_SCALE, or 5 whenever TOVRA_WRAPPER or TOVRA_EMULATOR is set.
int TimeScale() {
  if (WordsOf("TOVRA_WRAPPER").empty() && WordsOf("TOVRA_EMULATOR").empty()) return 1;
  const char* scale = getenv("TOVRA_TIMEOUT_SCALE");
  int value = scale ? atoi(scale) : 0;
  return value >= 1 && value <= 100 ? value : 5;
}

}  // namespace

std::vector<std::string> WordsOf(const char* variable) {
  std::vector<std::string> words;
  std::istringstream in(getenv(variable) ? getenv(variable) : "");
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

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

ProcessResult RunProcess(const ProcessOptions& options) {
  ProcessResult result;
  std::vector<std::string> argv;
  int scale = 1;
  if (options.program.empty()) {
    argv = WordsOf("TOVRA_WRAPPER");
    std::vector<std::string> binary = {TOVRA_BINARY};
    PrefixEmulator(binary);
    argv.insert(argv.end(), binary.begin(), binary.end());
    scale = TimeScale();
  } else {
    argv.push_back(options.program);
    PrefixEmulator(argv);
  }
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (const auto& [name, value] : options.env) {
      if (value.empty()) unsetenv(name.c_str());
      else setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }

  signal(SIGPIPE, SIG_IGN);
  std::thread feeder([fd = in_pipe[1], input = options.input, hold = options.hold_input_ms * scale,
                       later = options.later_input, hold_later = options.hold_later_ms * scale] {
    auto feed = [fd](const std::string& text) {
      size_t done = 0;
      while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w <= 0) return;
        done += static_cast<size_t>(w);
      }
    };
    feed(input);
    if (hold > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    feed(later);
    if (hold_later > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold_later));
    close(fd);
  });

  long long deadline = NowMs() + static_cast<long long>(options.timeout_ms) * scale;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    long long left = deadline - NowMs();
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int r = poll(fds, 2, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  feeder.join();
  if (!result.timed_out && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/tovra-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  path_ = made ? made : "/tmp";
}

TempDir::~TempDir() {
  if (path_ != "/tmp") {
    std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) {
      // Nothing to do: a leftover folder under /tmp is harmless.
    }
  }
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string file = path_ + "/" + name;
  std::ofstream(file, std::ios::binary) << content;
  return file;
}
