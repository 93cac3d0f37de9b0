#ifndef TOVRA_SERVICE_CONTROLSERVER_H
#define TOVRA_SERVICE_CONTROLSERVER_H

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "service/CommonNames.h"

namespace service {


/// The service's end of the control socket: one request line, one JSON reply
/// line, then the connection closes. Every descriptor is non-blocking and
/// driven by the owner's poll loop; nothing here ever waits on a client.
class ControlServer {
 public:
  /// Carries out a request and returns its reply, one JSON object without
  /// the newline. uid is the peer's.
  using Handler = std::function<std::string(ControlCommand command, uid_t uid)>;
  /// Takes one log line with a syslog priority (LOG_WARNING, LOG_INFO, ...).
  using Logger = std::function<void(int priority, const std::string& line)>;

  struct Limits {
    int client_timeout_ms = 2000;  // a full request line must arrive within this
    size_t max_clients = 8;        // served at once; more are told so and closed
  };

  ControlServer(Handler handler, Logger logger);
  ControlServer(Handler handler, Logger logger, Limits limits);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  /// Listens on path, mode 0600, in a directory that only its owner (root or
  /// this user) can write; a stale socket file is replaced, a live one is an
  /// error. false and the reason in *error otherwise.
  bool Open(const std::string& path, std::string* error);
  /// Stops listening, drops the clients and removes the socket file.
  void Close();
  bool IsOpen() const { return listener_ >= 0; }
  const std::string& Path() const { return path_; }
  size_t ClientCount() const { return clients_.size(); }

  /// Appends the descriptors to poll, with the events wanted.
  void AddPollFds(std::vector<pollfd>* fds) const;
  /// Handles the ready descriptors of a poll round (others' are skipped).
  void HandlePoll(const pollfd* fds, size_t count, long long now_ms);
  /// The earliest client deadline (monotonic ms), or -1 when none.
  long long NextDeadlineMs() const;
  /// Drops clients whose deadline has passed.
  void ExpireClients(long long now_ms);

 private:
  struct Client {
    int fd = -1;
    uid_t uid = 0;
    long long deadline_ms = 0;
    std::string in;
    std::string out;  // the reply still to send; empty while reading
    bool replying = false;
  };

  void Accept(long long now_ms);
  /// false when the client is done and must be dropped.
  bool Read(Client* client);
  bool Write(Client* client);
  void Answer(Client* client, const std::string& line);
  void Drop(size_t index);
  /// Drops the oldest client still reading its request: false when every
  /// client is being answered.
  bool EvictSilentClient();

  Handler handler_;
  Logger logger_;
  Limits limits_;
  int listener_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::vector<Client> clients_;
};

}  // namespace service

#endif
