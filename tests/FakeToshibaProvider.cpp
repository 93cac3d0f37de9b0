#include "tests/FakeToshibaProvider.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// How often the server thread looks at its stop flag.
constexpr int kPollMs = 10;

uint16_t PortOf(const platform::Socket& s) {
  platform::Endpoint e;
  return s.LocalEndpoint(&e) ? e.port : 0;
}

}  // namespace

FakeToshibaProvider::FakeToshibaProvider()
    : listener_(platform::Socket::Tcp()), udp_(platform::Socket::Udp()),
      impostor_(platform::Socket::Udp()) {
  listener_.BindLoopback(0);
  listener_.Listen();
  udp_.BindLoopback(0);
  login_port_ = PortOf(listener_);
  udp_port_ = PortOf(udp_);
  // Another loopback address, to send answers that do not come from the server.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = inet_addr("127.0.0.2");
  bind(impostor_.Fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  login_script_ = {
      ToshibaStep::Reply(std::string("01,02,0000,00000030,accepted,") + '\0'),
      ToshibaStep::Reply(std::string("03,01,0000,00000021,") + '\0'),
      ToshibaStep::Reply(std::string("90,03,0000,00000021,") + '\0'),
  };
  logout_step_ = ToshibaStep::Reply(std::string("00,02,0000,00000021,") + '\0');
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  server_ = std::thread([this] { Serve(); });
}

FakeToshibaProvider::~FakeToshibaProvider() {
  stop_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  server_.join();
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void FakeToshibaProvider::ScriptLogin(const std::vector<ToshibaStep>& steps) {
  std::lock_guard<std::mutex> hold(lock_);
  // An open connection keeps its position, so its next message is answered from the new script at
  // that index.
  login_script_ = steps;
}

void FakeToshibaProvider::ScriptLogout(const ToshibaStep& step) {
  std::lock_guard<std::mutex> hold(lock_);
  logout_step_ = step;
}

void FakeToshibaProvider::SetImpostorReply(const std::string& bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  impostor_reply_ = bytes;
}

std::vector<std::string> FakeToshibaProvider::LoginMessages() {
  std::lock_guard<std::mutex> hold(lock_);
  return login_messages_;
}

std::vector<FakeToshibaProvider::Datagram> FakeToshibaProvider::Datagrams() {
  std::lock_guard<std::mutex> hold(lock_);
  return datagrams_;
}

int FakeToshibaProvider::Connections() {
  std::lock_guard<std::mutex> hold(lock_);
  return connections_;
}

int FakeToshibaProvider::ClosedByClient() {
  std::lock_guard<std::mutex> hold(lock_);
  return closed_by_client_;
}

void FakeToshibaProvider::Forget() {
  std::lock_guard<std::mutex> hold(lock_);
  // The scripts, a partly received message and the position in the login script stay, so an open
  // connection carries on where it was.
  login_messages_.clear();
  datagrams_.clear();
  connections_ = 0;
  closed_by_client_ = 0;
}

bool FakeToshibaProvider::WaitForDatagrams(size_t n, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Datagrams takes the lock only for its copy, so the server thread can record between two
    // looks.
    if (Datagrams().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Looks once more, for a datagram that came during the last sleep or when the timeout is zero.
  return Datagrams().size() >= n;
}

void FakeToshibaProvider::PointAt(BLDataSeg* store) const {
  store->Set("TestLocalAddress", "127.0.0.1");
  store->Set("LocalPort", 0);
  store->Set("LoginAddress", "127.0.0.1");
  store->Set("LoginPort", static_cast<int>(login_port_));
  store->Set("LogoutAddress", "127.0.0.1");
  store->Set("LogoutPort", static_cast<int>(udp_port_));
  store->Set("KeepAliveAddress", "127.0.0.1");
  store->Set("KeepAlivePort", static_cast<int>(udp_port_));
}

void FakeToshibaProvider::Serve() {
  while (!stop_) {
    pollfd fds[4] = {{listener_.Fd(), POLLIN, 0},
                     {udp_.Fd(), POLLIN, 0},
                     {wake_[0], POLLIN, 0},
                     {connection_.Fd(), POLLIN, 0}};
    int count = connection_.IsOpen() ? 4 : 3;
    if (poll(fds, count, kPollMs) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      platform::Socket accepted = listener_.Accept(0);
      if (accepted.IsOpen()) {
        // One login at a time: a new connection replaces an old one.
        connection_ = std::move(accepted);
        std::lock_guard<std::mutex> hold(lock_);
        ++connections_;
        pending_.clear();
        message_index_ = 0;
      }
    }
    if (fds[1].revents & POLLIN) {
      char buffer[2048];
      platform::Endpoint from;
      long n = udp_.RecvFrom(buffer, sizeof buffer, &from);
      if (n >= 0) HandleDatagram(buffer, n, from);
    }
    if (count == 4 && (fds[3].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[2048];
      long n = connection_.Recv(buffer, sizeof buffer);
      if (n <= 0) {
        connection_.Close();
        std::lock_guard<std::mutex> hold(lock_);
        ++closed_by_client_;
      } else {
        HandleLoginBytes(buffer, n);
      }
    }
  }
}

void FakeToshibaProvider::HandleLoginBytes(const char* data, long n) {
  std::lock_guard<std::mutex> hold(lock_);
  pending_.append(data, static_cast<size_t>(n));
  // Every message ends with its zero byte; a message split over segments is
  // put together here so that the records show whole messages.
  size_t end;
  while (connection_.IsOpen() && (end = pending_.find('\0')) != std::string::npos) {
    login_messages_.push_back(pending_.substr(0, end + 1));
    pending_.erase(0, end + 1);
    size_t index = message_index_++;
    if (index >= login_script_.size() || login_script_[index].kind == ToshibaStep::kSilent) {
      if (on_silence_) on_silence_();
      continue;
    }
    const ToshibaStep& step = login_script_[index];
    if (step.kind == ToshibaStep::kReply) connection_.Send(step.bytes.data(), step.bytes.size());
    if (step.kind == ToshibaStep::kClose) connection_.Close();
  }
}

void FakeToshibaProvider::OnSilence(std::function<void()> silent) {
  std::lock_guard<std::mutex> hold(lock_);
  on_silence_ = std::move(silent);
}

void FakeToshibaProvider::HandleDatagram(const char* data, long n, const platform::Endpoint& from) {
  std::lock_guard<std::mutex> hold(lock_);
  std::string bytes(data, static_cast<size_t>(n));
  datagrams_.push_back({bytes, from});
  if (bytes.compare(0, 5, "00,01") != 0) return;  // only a logout request is answered
  if (!impostor_reply_.empty()) {
    impostor_.SendTo(impostor_reply_.data(), impostor_reply_.size(), from.address, from.port);
  }
  if (logout_step_.kind == ToshibaStep::kReply) {
    udp_.SendTo(logout_step_.bytes.data(), logout_step_.bytes.size(), from.address, from.port);
  } else if (on_silence_) {
    on_silence_();
  }
}

namespace {

/// A UDP port the system hands out now (an ephemeral one, as every test
/// port is); the caller runs again on another when it was taken meanwhile.
uint16_t CandidateUdpPort() {
  platform::Socket s = platform::Socket::Udp();
  // Bound on every local address, not just loopback, so a port in use on any of them is not
  // picked.
  s.Bind(0);
  return PortOf(s);
}

}  // namespace

uint16_t OnFreeUdpPort(const std::function<bool(uint16_t)>& attempt) {
  for (int i = 0; i < 5; ++i) {
    uint16_t port = CandidateUdpPort();
    // A failed pick gives port 0 and uses up one of the five tries without calling attempt.
    if (port != 0 && attempt(port)) return port;
  }
  return 0;
}

uint16_t FreeTcpPort() {
  platform::Socket s = platform::Socket::Tcp();
  s.BindLoopback(0);
  return PortOf(s);
}
