#include "tests/SimProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           const std::map<std::string, std::string>& env) {
  PrefixEmulator(argv);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return;
  signal(SIGPIPE, SIG_IGN);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (const auto& [name, value] : env) {
      if (value.empty()) unsetenv(name.c_str());
      else setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> raw;
    for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  input_ = in_pipe[1];
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  if (pid_ < 0) {
    close(out_fd);
    close(err_fd);
    return;
  }
  reader_ = std::thread([this, out_fd, err_fd] { Collect(out_fd, err_fd); });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && status_ == -2) {
    kill(pid_, SIGKILL);
    Wait(5000);
  }
  CloseInput();
  // A grandchild may still hold the pipes open: the reader stops anyway.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::Collect(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0 && !stop_) {
    int r = poll(fds, 2, 100);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    for (int i = 0; i < 2; ++i) {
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
  std::lock_guard<std::mutex> hold(mutex_);
  finished_ = true;
  changed_.notify_all();
}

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
  return value >= 1 && value <= 100 ? value : 5;
}

bool TypeLine(ChildProcess& shell, const std::string& line, const std::string& expected,
              int count) {
  shell.Send(line + "\n");
  return shell.WaitFor(expected, count, 15000 * TimeScale());
}

int CountOf(const std::string& haystack, const std::string& text) {
  int count = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) {
    ++count;
  }
  return count;
}

bool ChildProcess::WaitFor(const std::string& text, int count, int timeout_ms) const {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
    return CountOf(out_, text) >= count || finished_;
  }) && CountOf(out_, text) >= count;
}

bool ChildProcess::WaitForErrors(const std::string& text, int count, int timeout_ms) const {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
    return CountOf(err_, text) >= count || finished_;
  }) && CountOf(err_, text) >= count;
}

int ChildProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  if (status_ != -2) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return status_ = -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      return status_ = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    // What the child wrote before it ended is still in the pipes.
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(2), [&] { return finished_; });
  }
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return status_;
}

SimProcess::SimProcess(const std::vector<std::string>& args) {
  std::string ports_file = dir_.path() + "/ports";
  std::vector<std::string> argv = {TOVRA_SIM_BINARY, "--domain", kDomain, "--ports-file",
                                   ports_file};
  argv.insert(argv.end(), args.begin(), args.end());
  process_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{});
  // The file appears, complete, once every server is bound.
  for (int tries = 0; tries < 500 && ports_.empty(); ++tries) {
    std::ifstream in(ports_file);
    for (std::string line; std::getline(in, line);) {
      size_t equals = line.find("_PORT=");
      if (equals == std::string::npos) continue;
      std::string name = line.substr(0, equals);
      for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      ports_[name] = static_cast<uint16_t>(atoi(line.c_str() + equals + 6));
    }
    if (ports_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

uint16_t SimProcess::Port(const std::string& server) const {
  auto found = ports_.find(server);
  return found == ports_.end() ? 0 : found->second;
}

std::map<std::string, std::string> SimProcess::ClientEnv() const {
  dir_.Write("resolv2", std::string("domain ") + kDomain + "\nnameserver 127.0.0.1\n");
  return {{"ETC", dir_.path()}, {"TOVRA_DNS_PORT", std::to_string(Port("dns"))}};
}

int SimProcess::Stop() {
  process_->Signal(SIGTERM);
  return process_->Wait(5000);
}
