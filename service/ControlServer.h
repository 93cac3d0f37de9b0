#ifndef TOVRA_SERVICE_CONTROLSERVER_H
#define TOVRA_SERVICE_CONTROLSERVER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/CommonNames.h"
#include "service/EventLoop.h"
#include "service/EventTally.h"

namespace service {

/// The service's end of the control socket: one request line, one JSON reply
/// line, then the connection closes; a watcher's stays open for the lines
/// pushed to it. Every descriptor is non-blocking and
/// watched on the event loop it is attached to, each for what it waits for;
/// nothing here ever waits on a client.
class ControlServer {
 public:
  /// Carries out a request and returns its reply, one JSON object without
  /// the newline. uid is the peer's. A handler that calls Defer holds the
  /// reply back instead (its return value is then ignored).
  using Handler = std::function<std::string(ControlCommand command, uid_t uid)>;
  /// Takes one log line with a syslog priority (LOG_WARNING, LOG_INFO, ...).
  using Logger = std::function<void(int priority, const std::string& line)>;

  struct Limits {
    int client_timeout_ms = 2000;  // a full request line must arrive within this
    size_t max_clients = 8;        // served at once; more are told so and closed
    // A new client keeps its place at least this long, however many come
    // after it: time enough to send the line it connected for.
    int eviction_grace_ms = 250;
    // Connections kept for pushed lines, besides those: a router's page,
    // scripts and a person at once. An idle one costs no wake-up, and each
    // holds at most max_watcher_backlog.
    size_t max_watchers = 32;
    // A watcher with this much not yet taken does not read: it is dropped.
    size_t max_watcher_backlog = 64 * 1024;
  };

  ControlServer(Handler handler, Logger logger);
  ControlServer(Handler handler, Logger logger, Limits limits);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  /// Registers the socket's descriptors and the clients' expiry with loop
  /// from now on. A server never attached only listens (tests of Open).
  void Attach(EventLoop* loop);

  /// Listens on path, mode 0600, in a directory that only its owner (root or
  /// this user) can write; a stale socket file is replaced, a live one is an
  /// error. false and the reason in *error otherwise.
  bool Open(const std::string& path, std::string* error);
  /// Stops listening, drops the clients and removes the socket file.
  void Close();
  bool IsOpen() const { return listener_ >= 0; }
  const std::string& Path() const { return path_; }
  size_t ClientCount() const { return clients_.size(); }

  /// Only inside the handler: this client's reply comes later, through
  /// Finish(ticket, reply). It waits without a deadline meanwhile: the
  /// request it asked for is bounded by its own time; a client that hangs
  /// up meanwhile gives its place back at once.
  uint64_t Defer();
  /// Sends a deferred reply; a client gone meanwhile is skipped.
  void Finish(uint64_t ticket, const std::string& reply);

  /// Only inside the handler: this client stays connected after its reply
  /// and takes every line pushed from now on. false when max_watchers are
  /// connected already.
  bool KeepAsWatcher();
  bool HasWatchers() const;
  /// Sends line to every watcher without waiting: what a watcher cannot take
  /// now waits for it, up to max_watcher_backlog; one that lets more pile up
  /// is dropped, with a log line. Safe anywhere, the handler included.
  void Push(const std::string& line);

 private:
  struct Client {
    int fd = -1;
    uid_t uid = 0;
    long long deadline_ms = 0;
    std::string in;
    std::string out;  // the reply still to send; empty while reading
    bool replying = false;
    uint64_t ticket = 0;  // a deferred reply's; 0 none
    long long accepted_ms = 0;
    bool watching = false;  // kept after its reply for pushed lines
    bool doomed = false;    // to be dropped at the next expiry (its fault was logged)
  };
  /// The control events that a peer can repeat at will: logged once, then
  /// counted (EventTally).
  enum Event {
    kNoDescriptor,
    kUnknownPeer,
    kOtherUser,
    kTurnedAway,
    kEvicted,
    kSilentDropped,
    kReplyNotTaken,
    kTooLong,
    kWatchersFull,
  };

  long long NowMs() const;
  void WatchListener();
  /// Watches a client for what it waits for (its request, or room for the
  /// reply; nothing while its reply is deferred).
  void WatchClient(const Client& client);
  void OnReady(int fd, short revents);
  /// Drops clients whose deadline has passed, after reading what they sent.
  void ExpireClients();
  void ArmExpiry();

  void Accept(long long now_ms);
  /// Stops watching the listener for ms: new clients wait in the listen
  /// queue meanwhile, and a dropped client ends the pause at once.
  void PauseAccepting(long long ms);
  void ResumeAccepting();
  /// false when the client is done and must be dropped.
  bool Read(Client* client);
  /// A client that only waits (for its deferred reply, or as a watcher for
  /// pushed lines): nothing it sends is read.
  static bool Listening(const Client& client);
  /// The clients being served, watchers not counted.
  size_t Served() const;
  /// Marks a client for the next expiry's drop (never erases: callers may
  /// hold pointers into the client list).
  void Doom(Client* client);
  bool Write(Client* client);
  void Answer(Client* client, const std::string& line);
  void Drop(size_t index);
  /// The client accepted first among those still reading their request (not
  /// being answered, no reply deferred); clients_.size() when there is none.
  size_t OldestSilentClient() const;
  /// Drops OldestSilentClient: false when there is none.
  bool EvictSilentClient();
  void Note(Event event, int priority, const std::string& line);

  Handler handler_;
  Logger logger_;
  Limits limits_;
  EventLoop* loop_ = nullptr;
  std::unique_ptr<Timer> expiry_;
  // Ends a pause of accepting; tells the tally once events have been quiet.
  std::unique_ptr<Timer> resume_;
  std::unique_ptr<Timer> quiet_;
  bool paused_ = false;
  EventTally tally_;
  // While the handler runs: the client it answers, and whether it deferred.
  int answering_fd_ = -1;
  uint64_t deferred_ticket_ = 0;
  bool watch_requested_ = false;
  uint64_t next_ticket_ = 1;
  int listener_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::vector<Client> clients_;
};

}  // namespace service

#endif
