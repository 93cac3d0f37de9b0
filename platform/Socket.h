#ifndef TOVRA_PLATFORM_SOCKET_H
#define TOVRA_PLATFORM_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

/// An IPv4 address (network byte order) and a port (host byte order).
struct Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

/// Strict dotted-decimal IPv4 text to an address in network byte order.
bool ParseIPv4(const char* text, uint32_t* address);
/// An address in network byte order as dotted-decimal text.
std::string FormatIPv4(uint32_t address);
/// 127.0.0.1 in network byte order.
uint32_t LoopbackAddress();

/// The device every IPv4 socket made from now on is bound to (a name such as
/// "eth1"; "" none, the default): Udp() and Tcp() bind each new socket to it
/// (SO_BINDTODEVICE) and give it the device's IPv4 address as its source, so
/// look-ups, dialogues and probes all leave by that device whatever the
/// routes say. A socket cannot be made while the device is missing or has no
/// IPv4 address. One setting for the whole process: the service sets it at
/// start, before any step runs on another thread.
void SetBindDevice(const std::string& name);
std::string BindDevice();

enum class DeviceCheck { kReady, kMissing, kNoAddress, kNotPermitted, kFailed };
/// Whether sockets can be bound to the device now; *address (network byte
/// order, may be nullptr) its primary IPv4 address when ready.
DeviceCheck CheckDevice(const std::string& name, uint32_t* address);
/// What a check found, as a log line's cause ("device eth1 does not exist").
std::string DeviceCheckText(const std::string& name, DeviceCheck check);

/// How the last network exchange of this thread that failed ended, so that
/// a step's failure can name the server and the cause without -v: the peer
/// and "refused the connection", "did not answer within 5 s", "reset the
/// connection", "closed the connection". Any later success clears it.
struct NetworkFault {
  bool set = false;
  uint32_t address = 0;  // network byte order
  uint16_t port = 0;
  std::string cause;
};
/// The last fault of this thread (set false when none since the last clear).
NetworkFault LastNetworkFault();
void ClearNetworkFault();

/// With -v: the progress line of a connect, and its cause when it fails
/// (Done: result 0 connected, -1 failed with error, -2 no answer within
/// timeout_ms). A terminal sees the progress line cleared in place.
class ConnectNotice {
 public:
  ConnectNotice(uint32_t address, uint16_t port);
  void Done(int result, int error, long long timeout_ms);

 private:
  bool on_;
  bool terminal_;
  std::string peer_;
};

/// Owning, move-only IPv4 socket; the descriptor is closed on every path.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  /// A new datagram or stream socket; IsOpen() tells whether it could be made.
  static Socket Udp();
  static Socket Tcp();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Close();

  /// Binds to any local address (the bind device's when one is set) and
  /// `port` (0: the system picks one).
  bool Bind(uint16_t port);
  /// Binds to 127.0.0.1 and `port` (for the simulator and the test peers).
  bool BindLoopback(uint16_t port);
  /// The same on another local address (network byte order).
  bool BindAddress(uint32_t address, uint16_t port);
  bool LocalEndpoint(Endpoint* out) const;
  bool Listen(int backlog = 16);
  /// Waits up to timeout_ms for a connection; an invalid socket on time-out or
  /// error. The new socket is non-blocking too.
  Socket Accept(long long timeout_ms, Endpoint* peer = nullptr);

  /// Connects a stream socket, waiting at most timeout_ms (a negative value
  /// waits as long as the system's TCP does). 0 connected, -1 refused or
  /// failed, -2 the bound ran out.
  int Connect(uint32_t address, uint16_t port, long long timeout_ms);
  /// Connects a datagram socket: sends nothing, fixes the route and local address.
  bool ConnectDatagram(uint32_t address, uint16_t port);
  /// Starts a non-blocking connect: 0 connected or in progress, -1 failed.
  int StartConnect(uint32_t address, uint16_t port);
  bool SetNonBlocking(bool on);
  /// The pending error of the socket (SO_ERROR); -1 when it cannot be read.
  int PendingError() const;
  /// How a connect begun with StartConnect ended, once the socket is
  /// writable: 0 when connected, else its error number (-1 if unknown).
  int ConnectOutcome(uint32_t address, uint16_t port);

  /// What the receives return when nothing has arrived (yet).
  static constexpr long kNothing = -2;
  /// A clock stepped back could make late datagrams look early: a drain
  /// never takes more than this many (a full receive buffer of small ones).
  static constexpr int kMostQueued = 4096;
  /// How long a send waits for room in a full send buffer.
  static constexpr long long kSendStallMs = 5000;

  long Send(const void* data, size_t length);
  long SendTo(const void* data, size_t length, uint32_t address, uint16_t port);
  /// Never wait: bytes received (>= 0), kNothing when nothing is queued, -1 on error.
  long Recv(void* data, size_t size);
  long RecvFrom(void* data, size_t size, Endpoint* from);
  /// Takes what is queued without waiting: bytes received (>= 0), kNothing
  /// when nothing is queued, -1 on error. `from` may be nullptr.
  long ReceiveNow(void* data, size_t size, Endpoint* from);
  /// The clock of the kernel's arrival stamps (wall time, nanoseconds).
  static long long ArrivalClockNs();
  /// Takes, without waiting, one datagram that had arrived by by_ns (an
  /// ArrivalClockNs() value): kNothing when none is queued or the next came
  /// later (it stays queued). So a drain ends with what was queued when it
  /// began, however fast a flood refills the queue. Datagram sockets only.
  long ReceiveArrivedBy(void* data, size_t size, Endpoint* from, long long by_ns);
  /// Has the kernel drop, before they are queued, datagrams from any source
  /// address but `address` (network byte order), so that a flood from
  /// elsewhere cannot fill the queue. False when the filter cannot be set.
  bool AcceptOnlyFrom(uint32_t address);
  /// Discards the datagrams queued now (not those arriving meanwhile);
  /// returns how many.
  int DiscardQueued();
  /// Receives one datagram (or what a stream holds) that arrives before
  /// deadline_ms, a MonotonicMs() value. Once the deadline has passed it
  /// gives up whatever is still queued, so a flood cannot stretch the wait.
  /// Bytes received (>= 0), kNothing when the time ran out, -1 on error.
  long ReceiveBy(void* data, size_t size, Endpoint* from, long long deadline_ms);

  /// 1 ready, 0 the time ran out, -1 error. timeout_ms 0 polls.
  int WaitReadable(long long timeout_ms) const;
  int WaitWritable(long long timeout_ms) const;

 private:
  /// Records how a receive on a connected socket failed (see NetworkFault),
  /// or clears the record when it succeeded.
  void NoteReceiveFault(long got, int error, long long waited_ms) const;
  /// Connect without the verbose report; *error receives the errno of a failure.
  int ConnectWithin(uint32_t address, uint16_t port, long long timeout_ms, int* error);
  /// Binds a socket of the bind device to its source address before it
  /// first connects or sends, unless Bind has done so: false when it cannot.
  bool BindSource();
  /// Applies the bind device to a new socket: false (the socket closed) when
  /// it cannot be applied.
  bool ApplyBindDevice();

  int fd_ = -1;
  // The bind device's address this socket leaves from (0: none), and
  // whether it is bound to a local address yet.
  uint32_t source_ = 0;
  bool bound_ = false;
  // The peer of Connect or ConnectDatagram, for the fault of a later receive.
  Endpoint peer_;
};

}  // namespace platform

#endif
