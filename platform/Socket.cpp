#include "platform/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "platform/Clock.h"
#include "platform/Verbose.h"

namespace platform {

namespace {

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  sa.sin_port = htons(port);
  return sa;
}

// Every wait of the program ends here, so here is its one cap: poll takes an
// int of milliseconds, and a longer wait ends early as a time-out would.
int WaitFor(int fd, short events, long long timeout_ms) {
  if (fd < 0) return -1;
  // Restart after a signal with the time that is left, measured monotonically.
  // The clock waits: a test's clock moves to the deadline when the wait ends.
  const Clock& clock = CurrentClock();
  long long deadline = clock.MonotonicMs() + (timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    pollfd p{fd, events, 0};
    int r = clock.Poll(&p, 1, deadline);
    if (r > 0) return (p.revents & (events | POLLERR | POLLHUP)) ? 1 : -1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

std::mutex device_mutex;

// Never destroyed: a step left running at exit may still make a socket.
std::string& DeviceName() {
  static std::string* name = new std::string;
  return *name;
}

/// The device's IPv4 address (network byte order), asked on fd. An ioctl
/// on the socket at hand, not a netlink dump: a service confined to
/// AF_INET and AF_UNIX (the packaged unit) can still ask it.
bool DeviceAddress(int fd, const std::string& name, uint32_t* address) {
  ifreq request{};
  if (name.size() >= sizeof request.ifr_name) return false;
  memcpy(request.ifr_name, name.data(), name.size());
  if (ioctl(fd, SIOCGIFADDR, &request) != 0 || request.ifr_addr.sa_family != AF_INET) return false;
  sockaddr_in sin{};
  memcpy(&sin, &request.ifr_addr, sizeof sin);
  *address = sin.sin_addr.s_addr;
  return true;
}

/// 0 when fd is bound to the device, else the errno of the refusal.
int BindToDevice(int fd, const std::string& name) {
  return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                    static_cast<socklen_t>(name.size())) == 0
             ? 0
             : errno;
}

}  // namespace

void SetBindDevice(const std::string& name) {
  std::lock_guard<std::mutex> hold(device_mutex);
  DeviceName() = name;
}

std::string BindDevice() {
  std::lock_guard<std::mutex> hold(device_mutex);
  return DeviceName();
}

DeviceCheck CheckDevice(const std::string& name, uint32_t* address) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return DeviceCheck::kFailed;
  const int error = BindToDevice(fd, name);
  uint32_t found = 0;
  const bool addressed = error == 0 && DeviceAddress(fd, name, &found);
  close(fd);
  // Without CAP_NET_RAW some kernels refuse every binding, whatever the device.
  if (error == EPERM || error == EACCES) return DeviceCheck::kNotPermitted;
  if (error == ENODEV || error == ENXIO) return DeviceCheck::kMissing;
  if (error != 0) return DeviceCheck::kFailed;
  if (!addressed) return DeviceCheck::kNoAddress;
  if (address != nullptr) *address = found;
  return DeviceCheck::kReady;
}

std::string DeviceCheckText(const std::string& name, DeviceCheck check) {
  switch (check) {
    case DeviceCheck::kReady: return "device " + name + " is ready";
    case DeviceCheck::kMissing: return "device " + name + " does not exist";
    case DeviceCheck::kNoAddress: return "device " + name + " has no IPv4 address";
    case DeviceCheck::kNotPermitted:
      return "binding sockets to device " + name +
             " is not permitted: run tovra as root or give it CAP_NET_RAW";
    case DeviceCheck::kFailed: break;
  }
  return "device " + name + " cannot be used";
}

bool ParseIPv4(const char* text, uint32_t* address) {
  if (text == nullptr || address == nullptr) return false;
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *address = a.s_addr;
  return true;
}

std::string FormatIPv4(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {0};
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

uint32_t LoopbackAddress() { return htonl(INADDR_LOOPBACK); }

Socket::~Socket() { Close(); }

Socket::Socket(Socket&& other) noexcept
    : fd_(other.fd_), source_(other.source_), bound_(other.bound_), peer_(other.peer_) {
  other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    source_ = other.source_;
    bound_ = other.bound_;
    peer_ = other.peer_;
    other.fd_ = -1;
  }
  return *this;
}

// Every socket is non-blocking from the start: a readiness that comes to
// nothing (a datagram dropped on a bad checksum, a connection reset before
// accept) must never leave a receive or an accept waiting with the lock held.
Socket Socket::Udp() {
  Socket s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Arrival stamps let a drain stop at what was queued when it began.
  int one = 1;
  if (s.IsOpen()) setsockopt(s.fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  s.ApplyBindDevice();
  return s;
}

Socket Socket::Tcp() {
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  s.ApplyBindDevice();
  return s;
}

bool Socket::ApplyBindDevice() {
  const std::string name = BindDevice();
  if (name.empty() || fd_ < 0) return true;
  // Never a socket that leaves by the default route instead: without the
  // device or its address there is none.
  uint32_t address = 0;
  int error = BindToDevice(fd_, name);
  if (error == 0 && !DeviceAddress(fd_, name, &address)) error = EADDRNOTAVAIL;
  if (error != 0) {
    Close();
    errno = error;
    return false;
  }
  source_ = address;
  return true;
}

bool Socket::BindSource() { return source_ == 0 || bound_ || Bind(0); }

bool Socket::AcceptOnlyFrom(uint32_t address) {
  if (fd_ < 0) return false;
  // Classic BPF: load the IPv4 source address (offset 12 of the network
  // header), keep the datagram whole when it matches, else drop it.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF + 12)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(address), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

void Socket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  source_ = 0;
  bound_ = false;
  peer_ = Endpoint();
}

bool Socket::Bind(uint16_t port) {
  sockaddr_in sa = MakeAddress(source_ != 0 ? source_ : htonl(INADDR_ANY), port);
  bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  return bound_;
}

bool Socket::BindLoopback(uint16_t port) { return BindAddress(LoopbackAddress(), port); }

bool Socket::BindAddress(uint32_t address, uint16_t port) {
  if (fd_ < 0) return false;
  // A listener may take its port again while old connections linger; a
  // datagram socket must not: with SO_REUSEADDR two of them can be handed
  // the same port and read each other's datagrams.
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) {
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in sa = MakeAddress(address, port);
  bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  return bound_;
}

bool Socket::LocalEndpoint(Endpoint* out) const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (fd_ < 0 || out == nullptr) return false;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  if (sa.sin_family != AF_INET) return false;
  out->address = sa.sin_addr.s_addr;
  out->port = ntohs(sa.sin_port);
  return true;
}

bool Socket::Listen(int backlog) { return fd_ >= 0 && listen(fd_, backlog) == 0; }

Socket Socket::Accept(long long timeout_ms, Endpoint* peer) {
  const long long deadline = MonotonicMs() + (timeout_ms > 0 ? timeout_ms : 0);
  sockaddr_in sa{};
  int fd = -1;
  for (;;) {
    socklen_t len = sizeof sa;
    fd = accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) break;
    // A connection that was reset between the poll and the accept is
    // nothing yet: wait on within the same bound.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
      return Socket();
    long long left = deadline - MonotonicMs();
    if (left <= 0 || WaitReadable(left) != 1) return Socket();
  }
  if (peer != nullptr) {
    peer->address = sa.sin_addr.s_addr;
    peer->port = ntohs(sa.sin_port);
  }
  return Socket(fd);
}

namespace {

thread_local NetworkFault last_fault;

void NoteFault(uint32_t address, uint16_t port, std::string cause) {
  last_fault.set = true;
  last_fault.address = address;
  last_fault.port = port;
  last_fault.cause = std::move(cause);
}

std::string WithinText(long long ms) {
  return "did not answer within " + std::to_string(ms < 1000 ? 1 : (ms + 999) / 1000) + " s";
}

/// The connected peer of fd; false for an unconnected socket.
bool PeerOf(int fd, uint32_t* address, uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) {
    return false;
  }
  *address = sa.sin_addr.s_addr;
  *port = ntohs(sa.sin_port);
  return true;
}

}  // namespace

NetworkFault LastNetworkFault() { return last_fault; }

void ClearNetworkFault() { last_fault = NetworkFault(); }

ConnectNotice::ConnectNotice(uint32_t address, uint16_t port)
    : on_(Verbose()), terminal_(on_ && isatty(STDERR_FILENO) == 1),
      peer_(FormatIPv4(address) + ":" + std::to_string(port)) {
  if (!on_) return;
  fprintf(stderr, "tovra: connecting to %s\u2026%s", peer_.c_str(), terminal_ ? "" : "\n");
  fflush(stderr);
}

void ConnectNotice::Done(int result, int error, long long timeout_ms) {
  if (!on_) return;
  if (terminal_) fputs("\r\033[K", stderr);
  if (result == -2) {
    fprintf(stderr, "tovra: no answer from %s within %lld s\n", peer_.c_str(),
            (timeout_ms + 999) / 1000);
  } else if (result != 0 && error == ECONNREFUSED) {
    fprintf(stderr, "tovra: %s refused the connection: nothing listens there\n", peer_.c_str());
  } else if (result != 0) {
    fprintf(stderr, "tovra: cannot connect to %s: %s\n", peer_.c_str(), strerror(error));
  }
  fflush(stderr);
}

int Socket::Connect(uint32_t address, uint16_t port, long long timeout_ms) {
  ConnectNotice report(address, port);
  int error = 0;
  int result = ConnectWithin(address, port, timeout_ms, &error);
  report.Done(result, error, timeout_ms);
  peer_.address = address;
  peer_.port = port;
  if (result == 0) {
    ClearNetworkFault();
  } else if (result == -2) {
    NoteFault(address, port, WithinText(timeout_ms));
  } else if (error == ECONNREFUSED) {
    NoteFault(address, port, "refused the connection (nothing listens there)");
  } else if (error != 0) {
    NoteFault(address, port, std::string("could not be reached: ") + strerror(error));
  }
  return result;
}

int Socket::ConnectWithin(uint32_t address, uint16_t port, long long timeout_ms, int* error) {
  *error = 0;
  if (fd_ < 0) return -1;
  if (!BindSource()) {
    *error = errno;
    return -1;
  }
  sockaddr_in sa = MakeAddress(address, port);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) {
    *error = errno;
    return -1;
  }
  // Without a bound, as long as the system's TCP tries (it gives up itself).
  const bool bounded = timeout_ms >= 0;
  const long long deadline = MonotonicMs() + (bounded ? timeout_ms : 0);
  for (;;) {
    long long left = bounded ? deadline - MonotonicMs() : INT_MAX;
    if (left <= 0) return -2;
    int w = WaitWritable(left);
    if (w < 0) return -1;
    if (w == 1) break;
  }
  // Asking connect again tells how the first one ended, in errno: this also
  // holds under qemu-user, which passes SO_ERROR's number on untranslated.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EISCONN) {
    *error = errno == EALREADY || errno == EINPROGRESS || errno == EINTR ? PendingError() : errno;
    return -1;
  }
  return 0;
}

bool Socket::ConnectDatagram(uint32_t address, uint16_t port) {
  sockaddr_in sa = MakeAddress(address, port);
  peer_.address = address;
  peer_.port = port;
  return fd_ >= 0 && BindSource() && connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

int Socket::StartConnect(uint32_t address, uint16_t port) {
  if (fd_ < 0 || !BindSource()) return -1;
  sockaddr_in sa = MakeAddress(address, port);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
  return errno == EINPROGRESS ? 0 : -1;
}

bool Socket::SetNonBlocking(bool on) {
  if (fd_ < 0) return false;
  int flags = fcntl(fd_, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd_, F_SETFL, flags) == 0;
}

int Socket::ConnectOutcome(uint32_t address, uint16_t port) {
  if (fd_ < 0) return -1;
  sockaddr_in sa = MakeAddress(address, port);
  // As in ConnectWithin: connect again, whose errno qemu-user translates.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 || errno == EISCONN) return 0;
  return errno == EALREADY || errno == EINPROGRESS || errno == EINTR ? PendingError() : errno;
}

int Socket::PendingError() const {
  int error = 0;
  socklen_t len = sizeof error;
  if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return -1;
  return error;
}

long Socket::Send(const void* data, size_t length) {
  if (fd_ < 0) return -1;
  ssize_t r;
  for (;;) {
    r = send(fd_, data, length, MSG_NOSIGNAL);
    if (r >= 0) break;
    if (errno == EINTR) continue;
    // A full send buffer on a non-blocking socket: wait for room, bounded so
    // that a peer that reads nothing cannot hold us.
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || WaitWritable(kSendStallMs) != 1) break;
  }
  return static_cast<long>(r);
}

long Socket::SendTo(const void* data, size_t length, uint32_t address, uint16_t port) {
  if (fd_ < 0 || !BindSource()) return -1;
  sockaddr_in sa = MakeAddress(address, port);
  ssize_t r;
  for (;;) {
    r = sendto(fd_, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (r >= 0) break;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || WaitWritable(kSendStallMs) != 1) break;
  }
  return static_cast<long>(r);
}

long Socket::Recv(void* data, size_t size) { return ReceiveNow(data, size, nullptr); }

long Socket::RecvFrom(void* data, size_t size, Endpoint* from) {
  return ReceiveNow(data, size, from);
}

long Socket::ReceiveNow(void* data, size_t size, Endpoint* from) {
  if (fd_ < 0) return -1;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t r;
  do {
    len = sizeof sa;
    r = recvfrom(fd_, data, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kNothing : -1;
  if (from != nullptr) {
    from->address = sa.sin_family == AF_INET ? sa.sin_addr.s_addr : 0;
    from->port = sa.sin_family == AF_INET ? ntohs(sa.sin_port) : 0;
  }
  return static_cast<long>(r);
}

long long Socket::ArrivalClockNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

long Socket::ReceiveArrivedBy(void* data, size_t size, Endpoint* from, long long by_ns) {
  if (fd_ < 0) return -1;
  // A look at the next datagram's stamp first, so that a later one stays queued.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
  unsigned char byte = 0;
  iovec one{&byte, sizeof byte};
  msghdr peek{};
  peek.msg_iov = &one;
  peek.msg_iovlen = 1;
  peek.msg_control = control;
  peek.msg_controllen = sizeof control;
  ssize_t r;
  do {
    r = recvmsg(fd_, &peek, MSG_PEEK | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kNothing : -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&peek); c != nullptr; c = CMSG_NXTHDR(&peek, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    long long at = static_cast<long long>(stamp.tv_sec) * 1000000000LL + stamp.tv_nsec;
    if (at > by_ns) return kNothing;
  }
  // Without a stamp (none was asked for) the datagram counts as queued.
  return ReceiveNow(data, size, from);
}

int Socket::DiscardQueued() {
  const long long now = ArrivalClockNs();
  unsigned char sink[1];
  int discarded = 0;
  while (discarded < kMostQueued && ReceiveArrivedBy(sink, sizeof sink, nullptr, now) >= 0) {
    ++discarded;
  }
  return discarded;
}

long Socket::ReceiveBy(void* data, size_t size, Endpoint* from, long long deadline_ms) {
  const long long waited_from = MonotonicMs();
  for (;;) {
    // Checked before every read: with the time gone a poll still reports
    // what is queued, and a sender that keeps the queue full must not keep
    // us here.
    long long left = deadline_ms - MonotonicMs();
    if (left <= 0) {
      NoteReceiveFault(kNothing, 0, deadline_ms - waited_from);
      return kNothing;
    }
    int ready = WaitFor(fd_, POLLIN, left);
    if (ready < 0) return -1;
    if (ready == 0) continue;
    long got = ReceiveNow(data, size, from);
    if (got == kNothing) continue;  // a readiness that came to nothing: wait on
    NoteReceiveFault(got, errno, 0);
    return got;
  }
}

void Socket::NoteReceiveFault(long got, int error, long long waited_ms) const {
  uint32_t address = peer_.address;
  uint16_t port = peer_.port;
  // Only a connected socket names its peer (a reset one no longer tells
  // it: the connect's is kept); a datagram's sender is its own.
  if (got > 0 || (port == 0 && !PeerOf(fd_, &address, &port))) {
    if (got > 0) ClearNetworkFault();
    return;
  }
  int type = 0;
  socklen_t len = sizeof type;
  getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &len);
  if (got == kNothing) {
    NoteFault(address, port, WithinText(waited_ms));
  } else if (got == 0 && type == SOCK_STREAM) {
    NoteFault(address, port, "closed the connection");
  } else if (got < 0 && error == ECONNRESET) {
    NoteFault(address, port, "reset the connection");
  } else if (got < 0 && error == ECONNREFUSED) {
    NoteFault(address, port, "refused (nothing listens there)");
  } else if (got == 0) {
    ClearNetworkFault();
  }
}

int Socket::WaitReadable(long long timeout_ms) const { return WaitFor(fd_, POLLIN, timeout_ms); }

int Socket::WaitWritable(long long timeout_ms) const { return WaitFor(fd_, POLLOUT, timeout_ms); }

}  // namespace platform
