#ifndef TOVRA_TESTS_FAKECONTROL_H
#define TOVRA_TESTS_FAKECONTROL_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "service/ControlServer.h"
#include "service/EventLoop.h"

/// A control server on an event loop of its own, on a thread, as the
/// service's loop drives it. By default the handler answers {"ok":true,"request":WORD};
/// a test may script the replies instead.
class ServedControl {
 public:
  using Reply = std::function<std::string(common::ControlCommand)>;

  explicit ServedControl(service::ControlServer::Limits limits = service::ControlServer::Limits(),
                         Reply reply = nullptr);
  ~ServedControl();
  service::ControlServer& server() { return server_; }

  /// Opens the socket at path and starts the loop.
  bool Start(const std::string& path, std::string* error);
  /// Ends the loop; the server closes its socket.
  void Stop();
  /// Requests carried out so far.
  int handled() const { return handled_; }
  /// The server's log lines so far.
  std::string Logged();

 private:
  std::string Handle(common::ControlCommand c);
  void Log(const std::string& line);
  void Run();

  Reply reply_;
  service::EventLoop events_;
  service::ControlServer server_;
  std::thread loop_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> handled_{0};
  std::mutex mutex_;
  std::string log_;
};

/// A connected Unix stream socket; -1 when nothing listens at path.
int ConnectUnix(const std::string& path);
/// Everything the peer sends until it closes; "<timeout>" is appended when
/// the time runs out first. Works on pipes too.
std::string ReadAll(int fd, int timeout_ms);
/// Sends bytes on a fresh connection, ends the sending side, and returns all
/// that came back ("<no connection>" when nothing listens).
std::string ExchangeBytes(const std::string& path, const std::string& bytes, int timeout_ms);

#endif
