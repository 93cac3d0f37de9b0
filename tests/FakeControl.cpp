/*
 * Runs a control server on an event loop in its own thread and gives tests plain socket calls to
 * talk to it. Start opens the socket on the caller's thread, so clients can connect once it
 * returns, and the loop thread closes the server when the loop ends. Stop sets a flag, wakes the
 * loop through a pipe and joins the thread. The log text is shared under a mutex; the flag and the
 * request count are atomic.
 */
#include "tests/FakeControl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/Clock.h"

using common::ControlCommand;

ServedControl::ServedControl(service::ControlServer::Limits limits, Reply reply)
    : reply_(std::move(reply)),
      server_([this](ControlCommand c, uid_t) { return Handle(c); },
              [this](int, const std::string& line) { Log(line); }, limits) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  server_.Attach(&events_);
  events_.Watch(wake_[0], POLLIN, [this](short) {
    if (stop_) events_.Quit(0);
  });
}

ServedControl::~ServedControl() {
  Stop();
  close(wake_[0]);
  close(wake_[1]);
}

bool ServedControl::Start(const std::string& path, std::string* error) {
  if (!server_.Open(path, error)) return false;
  loop_ = std::thread([this] { Run(); });
  return true;
}

// The joinable test makes a second call, such as the destructor's after an explicit Stop, return
// at once.
void ServedControl::Stop() {
  if (!loop_.joinable()) return;
  stop_ = true;
  ssize_t n = write(wake_[1], "x", 1);
  (void)n;
  loop_.join();
}

std::string ServedControl::Logged() {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::string ServedControl::Handle(ControlCommand c) {
  ++handled_;
  if (reply_) return reply_(c);
  return std::string("{\"ok\":true,\"request\":\"") + common::ControlCommandName(c) + "\"}";
}

void ServedControl::Log(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_ += line + "\n";
}

void ServedControl::Run() {
  events_.Run();
  server_.Close();
}

int ConnectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ReadAll(int fd, int timeout_ms) {
  std::string out;
  // One deadline covers the whole reply, so a peer that trickles bytes cannot stretch the wait.
  long long end = platform::MonotonicMs() + timeout_ms;
  for (;;) {
    long long left = end - platform::MonotonicMs();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return out + "<timeout>";
    char buffer[1024];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

std::string ExchangeBytes(const std::string& path, const std::string& bytes, int timeout_ms) {
  int fd = ConnectUnix(path);
  if (fd < 0) return "<no connection>";
  ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  (void)n;
  // A server that reads to end of input sees the end here, while the reply can still come back.
  shutdown(fd, SHUT_WR);
  std::string reply = ReadAll(fd, timeout_ms);
  close(fd);
  return reply;
}
