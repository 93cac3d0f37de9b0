// The control socket: a Unix stream socket in a private directory where root
// and the service's own user ask for status, login, logout, reload and stop.
#include "service/ControlServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Verbose.h"
#include "common/Json.h"
#include "util/Text.h"

namespace service {
namespace {

// A burst of connections is taken in slices, so that one poll round cannot
// keep the loop from its timers for long.
constexpr int kAcceptsPerRound = 32;
// The socket's listen queue; clients beyond it wait in connect or are refused.
constexpr int kBacklog = 16;
// With no descriptor to be had, accepting waits this long before it tries
// again (sooner when a client of ours is dropped): the listener stays
// readable meanwhile, and watching it would spin the loop.
constexpr long long kNoDescriptorPauseMs = 250;
// Repeated events are told, with their counts, once none came for this long.
constexpr long long kQuietMs = 10000;

std::string Errno(const std::string& what) { return Concat({what, ": ", strerror(errno)}); }

std::string ModeText(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

/// Every folder above dir: one that anybody may write, without the sticky
/// bit, lets anybody move ours away and put another in its place; nothing
/// is made under such a folder. "" when they are fine, else why not.
std::string CheckFoldersAbove(const std::string& dir) {
  struct stat st {};
  for (std::string up = dir; up.size() > 1 && up[0] == '/';) {
    size_t cut = up.rfind('/');
    up = cut == 0 ? "/" : up.substr(0, cut);
    if (stat(up.c_str(), &st) != 0)
      return Errno(Concat({"folder ", up, " above the control socket"}));
    if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return Concat({"folder ", up, " above the control socket is writable by anybody (mode ",
                     ModeText(st.st_mode), "); choose another ControlSocket"});
    }
  }
  return "";
}

/// The socket's own folder, made when missing: it is what keeps others from
/// replacing the socket, so it must be ours (or root's) and writable by
/// nobody else. "" when it is, else why not.
std::string PrepareSocketFolder(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Errno("cannot make the control socket directory " + dir);
    }
  }
  if (stat(dir.c_str(), &st) != 0) return Errno("control socket directory " + dir);
  if (!S_ISDIR(st.st_mode))
    return Concat({"control socket directory ", dir, " is not a directory"});
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return Concat({"control socket directory ", dir, " belongs to uid ", std::to_string(st.st_uid),
                   ", not to root or this user; choose another ControlSocket"});
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Concat({"control socket directory ", dir, " is writable by others (mode ",
                   ModeText(st.st_mode), "); make it private (chmod 700 ", dir,
                   ") or choose another ControlSocket"});
  }
  return "";
}

/// A socket file left by a crashed run is removed; one that answers belongs
/// to a running service, and anything else is not ours to remove. "" when
/// the path is free now (*replaced says whether a file went), else why not.
std::string ClearStaleSocket(const std::string& path, const sockaddr_un& address, bool* replaced) {
  *replaced = false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "";
  if (!S_ISSOCK(st.st_mode)) {
    return Concat({"control socket path ", path, " exists and is not a socket; not replacing it"});
  }
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return Errno("control socket");
  int rc = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int connect_errno = errno;
  close(probe);
  if (rc == 0 || connect_errno != ECONNREFUSED) {
    return "another service answers on the control socket " + path;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Errno("cannot remove the stale control socket " + path);
  }
  *replaced = true;
  return "";
}

/// A listening socket bound at path, the file mode 0600 from its birth, and
/// the file's identity in *st; -1 and why in *error.
int ListenAt(const std::string& path, const sockaddr_un& address, struct stat* st,
             std::string* error) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = Errno("control socket");
    return -1;
  }
  // The file is born 0600: no moment in which another user could connect.
  mode_t old_mask = umask(0177);
  int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int bind_errno = errno;
  umask(old_mask);
  if (bound != 0) {
    close(fd);
    errno = bind_errno;
    *error = Errno("cannot bind the control socket " + path);
    return -1;
  }
  if (chmod(path.c_str(), 0600) != 0 || listen(fd, kBacklog) != 0 || lstat(path.c_str(), st) != 0) {
    *error = Errno("cannot listen on the control socket " + path);
    close(fd);
    unlink(path.c_str());
    return -1;
  }
  return fd;
}

/// Sends what fits at once, never waiting: refusals go out this way.
void SendNow(int fd, const std::string& text) {
  ssize_t n = send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)n;  // a client that cannot take one line is not waited for
}

}  // namespace

ControlServer::ControlServer(Handler handler, Logger logger)
    : ControlServer(std::move(handler), std::move(logger), Limits()) {}

ControlServer::ControlServer(Handler handler, Logger logger, Limits limits)
    : handler_(std::move(handler)), logger_(std::move(logger)), limits_(limits),
      tally_([this](int priority, const std::string& line) { logger_(priority, line); }) {}

ControlServer::~ControlServer() { Close(); }

void ControlServer::Attach(EventLoop* loop) {
  loop_ = loop;
  expiry_ = std::make_unique<Timer>(*loop, [this] { ExpireClients(); });
  resume_ = std::make_unique<Timer>(*loop, [this] { ResumeAccepting(); });
  quiet_ = std::make_unique<Timer>(*loop, [this] { tally_.Tell(); });
  if (listener_ >= 0) WatchListener();
}

long long ControlServer::NowMs() const {
  return loop_ != nullptr ? loop_->NowMs() : platform::MonotonicMs();
}

bool ControlServer::Open(const std::string& path, std::string* error) {
  Close();
  sockaddr_un address;
  if (!UnixSocketAddress(path, &address)) {
    *error = Concat({"control socket path '", path, "' is empty or longer than ",
                     std::to_string(sizeof address.sun_path - 1), " bytes"});
    return false;
  }
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  *error = CheckFoldersAbove(dir);
  if (error->empty()) *error = PrepareSocketFolder(dir);
  bool replaced = false;
  if (error->empty()) *error = ClearStaleSocket(path, address, &replaced);
  if (!error->empty()) return false;
  if (replaced) logger_(LOG_NOTICE, "control: replaced the stale socket " + path);
  struct stat st {};
  int fd = ListenAt(path, address, &st, error);
  if (fd < 0) return false;
  listener_ = fd;
  path_ = path;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (loop_ != nullptr) WatchListener();
  return true;
}

void ControlServer::Close() {
  while (!clients_.empty()) Drop(clients_.size() - 1);
  tally_.Tell();
  if (quiet_ != nullptr) quiet_->Cancel();
  paused_ = false;
  if (resume_ != nullptr) resume_->Cancel();
  if (listener_ < 0) return;
  if (loop_ != nullptr) loop_->Unwatch(listener_);
  close(listener_);
  listener_ = -1;
  // Only our own file: another service may have taken the path since.
  struct stat st {};
  if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    unlink(path_.c_str());
  }
  path_.clear();
}

void ControlServer::WatchListener() {
  loop_->Watch(listener_, POLLIN, [this](short) {
    Accept(NowMs());
    ArmExpiry();
  });
}

void ControlServer::WatchClient(const Client& c) {
  if (loop_ == nullptr) return;
  if (c.doomed) {
    loop_->Unwatch(c.fd);
    return;
  }
  const int fd = c.fd;
  // A client waiting for a deferred reply and an idle watcher have nothing
  // more to say: only their hang-up is looked for (poll tells it whatever
  // is asked), so what they send stays unread and wakes nobody.
  const short events = c.replying ? POLLOUT : Listening(c) ? 0 : POLLIN;
  loop_->Watch(fd, events, [this, fd](short revents) { OnReady(fd, revents); });
}

bool ControlServer::Listening(const Client& c) { return c.ticket != 0 || c.watching; }

void ControlServer::OnReady(int fd, short revents) {
  for (size_t k = 0; k < clients_.size(); ++k) {
    if (clients_[k].fd != fd) continue;
    Client* c = &clients_[k];
    const bool gone = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    // A client gone while its reply was deferred gives its place back; the
    // reply, when it comes, finds nobody.
    bool keep = c->replying ? Write(c) : Listening(*c) ? !gone : Read(c);
    if (!keep) Drop(k);
    break;
  }
  ArmExpiry();
}

bool ControlServer::KeepAsWatcher() {
  if (answering_fd_ < 0) return false;
  size_t watchers = 0;
  for (const Client& c : clients_) watchers += c.watching ? 1 : 0;
  if (watchers >= limits_.max_watchers) {
    Note(kWatchersFull, LOG_NOTICE,
         Concat({"control: ", std::to_string(limits_.max_watchers),
                 " watchers are connected; turned one away"}));
    return false;
  }
  watch_requested_ = true;
  return true;
}

size_t ControlServer::Served() const {
  // Watchers have slots of their own.
  size_t served = 0;
  for (const Client& c : clients_) served += c.watching ? 0 : 1;
  return served;
}

bool ControlServer::HasWatchers() const {
  for (const Client& c : clients_) {
    if (c.watching && !c.doomed) return true;
  }
  return false;
}

void ControlServer::Push(const std::string& line) {
  for (Client& c : clients_) {
    if (!c.watching || c.doomed) continue;
    if (c.out.size() + line.size() + 1 > limits_.max_watcher_backlog) {
      logger_(LOG_NOTICE, Concat({"control: dropped a watcher that does not read its events (",
                                  std::to_string(c.out.size()), " bytes waiting)"}));
      Doom(&c);
      continue;
    }
    c.out += line + "\n";
    c.replying = true;
    if (!Write(&c)) {
      Doom(&c);  // it went away
      continue;
    }
    WatchClient(c);
  }
  ArmExpiry();
}

void ControlServer::Doom(Client* c) {
  c->doomed = true;
  c->out.clear();
  c->deadline_ms = 0;
  WatchClient(*c);
}

void ControlServer::ArmExpiry() {
  if (expiry_ == nullptr) return;
  long long next = LLONG_MAX;
  for (const Client& c : clients_) next = c.deadline_ms < next ? c.deadline_ms : next;
  if (next == LLONG_MAX) {
    expiry_->Cancel();
    return;
  }
  expiry_->ArmMs(next - NowMs());
}

void ControlServer::ExpireClients() {
  const long long now = NowMs();
  for (size_t k = clients_.size(); k-- > 0;) {
    if (k >= clients_.size() || clients_[k].deadline_ms > now) continue;
    if (clients_[k].doomed) {
      Drop(k);
      continue;
    }
    // Judged by what it sent, not by how long the loop was away: a request
    // that has arrived is read and answered before the expiry is decided.
    if (!clients_[k].replying) {
      if (!Read(&clients_[k])) {
        Drop(k);
        continue;
      }
      if (clients_[k].replying || clients_[k].ticket != 0) continue;
    }
    if (clients_[k].replying) {
      Note(kReplyNotTaken, LOG_NOTICE, "control: dropped a client that did not take its reply");
    } else {
      Note(kSilentDropped, LOG_NOTICE,
           "control: dropped a client that sent no request line within " +
               std::to_string(limits_.client_timeout_ms / 1000) + " s");
    }
    Drop(k);
  }
  ArmExpiry();
}

uint64_t ControlServer::Defer() {
  if (answering_fd_ < 0) return 0;
  if (deferred_ticket_ == 0) deferred_ticket_ = next_ticket_++;
  return deferred_ticket_;
}

void ControlServer::Finish(uint64_t ticket, const std::string& reply) {
  for (size_t k = 0; k < clients_.size(); ++k) {
    Client& c = clients_[k];
    if (ticket == 0 || c.ticket != ticket) continue;
    c.ticket = 0;
    c.out = reply + "\n";
    c.replying = true;
    c.deadline_ms = NowMs() + limits_.client_timeout_ms;
    WatchClient(c);
    if (!Write(&c)) Drop(k);
    break;
  }
  ArmExpiry();
}

void ControlServer::Accept(long long now_ms) {
  for (int round = 0; round < kAcceptsPerRound; ++round) {
    // Full, and the client that would give way is still within its grace:
    // newcomers wait in the listen queue, in their order, until it is not.
    // Silent connections then cannot push out a client before its line
    // could come, however fast they arrive.
    if (Served() >= limits_.max_clients) {
      size_t oldest = OldestSilentClient();
      if (oldest < clients_.size()) {
        long long may_go = clients_[oldest].accepted_ms + limits_.eviction_grace_ms;
        if (may_go > now_ms) return PauseAccepting(may_go - now_ms);
      }
    }
    int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection stays queued and the listener readable: watching
        // it now would wake the loop at once, for ever.
        Note(kNoDescriptor, LOG_WARNING,
             Concat({"control: no descriptor for a new client (", strerror(errno),
                     "); accepting again once one is free"}));
        PauseAccepting(kNoDescriptorPauseMs);
      }
      return;  // EAGAIN: nobody else waits
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
      Note(kUnknownPeer, LOG_WARNING, "control: refused a client whose user cannot be told");
      close(fd);
      continue;
    }
    if (peer.uid != 0 && peer.uid != geteuid()) {
      Note(kOtherUser, LOG_WARNING,
           Concat({"control: refused a client of uid ", std::to_string(peer.uid), " (pid ",
                   std::to_string(peer.pid), "): only root and uid ", std::to_string(geteuid()),
                   " are served"}));
      SendNow(fd,
              ControlErrorReply("permission denied: this user may not control the service") + "\n");
      close(fd);
      continue;
    }
    if (Served() >= limits_.max_clients && !EvictSilentClient()) {
      Note(kTurnedAway, LOG_WARNING,
           Concat({"control: ", std::to_string(limits_.max_clients),
                   " clients are being served; turned one away"}));
      SendNow(fd, ControlErrorReply("busy: too many clients, try again") + "\n");
      close(fd);
      continue;
    }
    Client c;
    c.fd = fd;
    c.uid = peer.uid;
    c.accepted_ms = now_ms;
    c.deadline_ms = now_ms + limits_.client_timeout_ms;
    clients_.push_back(std::move(c));
    WatchClient(clients_.back());
    // A client that wrote its line at once is answered now.
    if (!Read(&clients_.back())) Drop(clients_.size() - 1);
  }
}

void ControlServer::PauseAccepting(long long ms) {
  if (loop_ == nullptr || listener_ < 0) return;
  if (!paused_) loop_->Unwatch(listener_);
  paused_ = true;
  resume_->ArmMs(ms);
}

void ControlServer::ResumeAccepting() {
  if (!paused_) return;
  paused_ = false;
  resume_->Cancel();
  if (listener_ >= 0) WatchListener();
}

size_t ControlServer::OldestSilentClient() const {
  size_t oldest = clients_.size();
  for (size_t k = 0; k < clients_.size(); ++k) {
    const Client& c = clients_[k];
    if (c.replying || c.ticket != 0 || c.watching) continue;
    if (oldest == clients_.size() || c.accepted_ms < clients_[oldest].accepted_ms) oldest = k;
  }
  return oldest;
}

bool ControlServer::EvictSilentClient() {
  // Clients that have sent no whole line yet hold their place only until
  // their deadline; the oldest of them gives way (once past its grace), so
  // silent connections can delay the service's answers but never shut every
  // other client out. A client being answered, or waiting for a reply its
  // request defers, keeps its place.
  size_t oldest = OldestSilentClient();
  if (oldest == clients_.size()) return false;
  Note(kEvicted, LOG_NOTICE,
       "control: dropped the oldest client without a request line to serve a new one");
  Drop(oldest);
  return true;
}

void ControlServer::Note(Event event, int priority, const std::string& line) {
  tally_.Note(event, priority, line, NowMs());
  if (quiet_ != nullptr) quiet_->ArmMs(kQuietMs);
}

bool ControlServer::Read(Client* c) {
  char buffer[512];
  for (;;) {
    ssize_t n = recv(c->fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) {
      // A request without its newline, then the end: taken as the line.
      if (c->in.empty()) return false;
      Answer(c, c->in);
      return c->replying || c->ticket != 0 || c->watching;
    }
    size_t old_size = c->in.size();
    c->in.append(buffer, static_cast<size_t>(n));
    size_t newline = c->in.find('\n', old_size);
    if (newline != std::string::npos) {
      Answer(c, c->in.substr(0, newline));
      return c->replying || c->ticket != 0 || c->watching;
    }
    if (c->in.size() > kMaxControlRequest) {
      Note(kTooLong, LOG_NOTICE,
           Concat({"control: dropped a request line longer than ",
                   std::to_string(kMaxControlRequest), " bytes"}));
      SendNow(c->fd, ControlErrorReply("request too long") + "\n");
      return false;
    }
  }
}

void ControlServer::Answer(Client* c, const std::string& line) {
  ControlRequest request = ParseControlRequest(line.data(), line.size());
  uid_t uid = c->uid;
  int fd = c->fd;
  std::string reply;
  if (request.command == ControlCommand::kInvalid) {
    reply = ControlErrorReply(request.error);
  } else {
    // A monitoring check asks for status every minute, a page watches
    // whenever it is open: neither is an event.
    const bool looking =
        request.command == ControlCommand::kStatus || request.command == ControlCommand::kWatch;
    if (!looking || platform::Verbose()) {
      logger_(looking ? LOG_DEBUG : LOG_INFO,
              Concat({"control: ", ControlCommandName(request.command), " requested by uid ",
                      std::to_string(uid)}));
    }
    // A request that waits for a step of its own (a logout) defers its
    // reply; others answer at once.
    answering_fd_ = fd;
    deferred_ticket_ = 0;
    watch_requested_ = false;
    reply = handler_(request.command, uid);
    answering_fd_ = -1;
  }
  const bool watching = watch_requested_;
  watch_requested_ = false;
  const uint64_t ticket = deferred_ticket_;
  deferred_ticket_ = 0;
  // The handler must not touch the server; find the client by its
  // descriptor all the same rather than trust a pointer across the call.
  for (Client& k : clients_) {
    if (k.fd != fd) continue;
    k.in.clear();
    if (ticket != 0) {
      k.ticket = ticket;
      k.deadline_ms = LLONG_MAX;
      WatchClient(k);
      return;
    }
    k.out = reply + "\n";
    k.replying = true;
    k.watching = watching;
    k.deadline_ms = NowMs() + limits_.client_timeout_ms;
    WatchClient(k);
    if (!Write(&k) && watching) Doom(&k);
    return;
  }
}

bool ControlServer::Write(Client* c) {
  while (!c->out.empty()) {
    ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    c->out.erase(0, static_cast<size_t>(n));
  }
  c->replying = false;
  if (c->watching) {
    // It stays for what comes next; only a close of its end is looked for.
    c->deadline_ms = LLONG_MAX;
    WatchClient(*c);
    return true;
  }
  return false;  // the whole reply is out: the connection ends
}

void ControlServer::Drop(size_t index) {
  if (loop_ != nullptr) loop_->Unwatch(clients_[index].fd);
  close(clients_[index].fd);
  clients_.erase(clients_.begin() + static_cast<long>(index));
  // A descriptor and a place are free: a pause for either ends now.
  ResumeAccepting();
}

}  // namespace service
