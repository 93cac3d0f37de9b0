// The client's end of the control socket: one request and one reply, or a
// request whose replies keep coming (watch).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Clock.h"
#include "common/ControlProtocol.h"

namespace common {
namespace {

// A reply is one line of a few hundred bytes; more is not ours.
constexpr size_t kMaxReply = 64 * 1024;

/// Waits for events on fd until end (monotonic ms; negative: no end): poll's
/// result, 0 when the time ran out.
int WaitUntil(int fd, short events, long long end) {
  for (;;) {
    long long left = end < 0 ? -1 : end - platform::MonotonicMs();
    if (end >= 0 && left <= 0) return 0;
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, end < 0 ? -1 : static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

/// Connects to the socket at path and sends the request line before end: the
/// descriptor in *fd and 0, or ControlExchange's codes.
int ConnectAndSend(const std::string& path, const std::string& request, long long end, int* out,
                   std::string* error) {
  sockaddr_un address;
  if (!UnixSocketAddress(path, &address)) {
    *error = "the socket path is empty or too long";
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = strerror(errno);
    return -1;
  }
  // A full listen queue is a busy service, not an absent one. The connect
  // waits in the kernel for a place, bounded by the send time-out (0: no
  // end), and is woken the moment one frees: clients that only poll for a
  // place cannot keep this one out of the queue.
  int rc;
  for (;;) {
    long long left = end < 0 ? 0 : end - platform::MonotonicMs();
    if (end >= 0 && left <= 0) {
      close(fd);
      *error = "the service did not accept the connection in time";
      return -2;
    }
    timeval wait{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc == 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
  if (rc == 0) {
    // From here every wait is a poll with its own end.
    timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  if (rc != 0) {
    int connect_errno = errno;
    *error = strerror(connect_errno);
    close(fd);
    return connect_errno == EACCES || connect_errno == EPERM ? -3 : -1;
  }
  std::string line = request + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (WaitUntil(fd, POLLOUT, end) <= 0) {
        close(fd);
        *error = "the service did not take the request in time";
        return -2;
      }
      continue;
    }
    if (n < 0) {
      // The service may have answered and closed already (a refusal).
      break;
    }
    sent += static_cast<size_t>(n);
  }
  *out = fd;
  return 0;
}

/// Reads into *buffer until it holds a newline: 0 (a line is there); -1
/// closed or too long; -2 the time ran out (end, monotonic ms; negative: none).
int ReadUntilLine(int fd, long long end, std::string* buffer, std::string* error) {
  for (;;) {
    if (buffer->find('\n') != std::string::npos) return 0;
    if (buffer->size() > kMaxReply) {
      *error = "the reply is too long";
      return -1;
    }
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer->append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (WaitUntil(fd, POLLIN, end) <= 0) {
        *error = "no reply in time";
        return -2;
      }
      continue;
    }
    int recv_errno = errno;
    // It listened and took the connection: a service that is there, busy or
    // turning clients away, not an absent one.
    if (buffer->empty() && (n == 0 || recv_errno == ECONNRESET)) {
      *error = "the service closed the connection without a reply";
      return -4;
    }
    *error = n == 0 ? "the service closed the connection" : strerror(recv_errno);
    return -1;
  }
}

}  // namespace

int ControlExchange(const std::string& path, const std::string& request, int timeout_ms,
                    std::string* reply, std::string* error) {
  reply->clear();
  const long long end = platform::MonotonicMs() + timeout_ms;
  int fd = -1;
  int rc = ConnectAndSend(path, request, end, &fd, error);
  if (rc != 0) return rc;
  rc = ReadUntilLine(fd, end, reply, error);
  close(fd);
  if (rc == 0) {
    reply->resize(reply->find('\n'));
    return 0;
  }
  // A last line without its newline still counts.
  if (rc == -1 && !reply->empty() && reply->size() <= kMaxReply) return 0;
  return rc;
}

ControlStream::~ControlStream() {
  if (fd_ >= 0) close(fd_);
}

int ControlStream::Open(const std::string& path, const std::string& request, int timeout_ms,
                        std::string* error) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  buffer_.clear();
  return ConnectAndSend(path, request, platform::MonotonicMs() + timeout_ms, &fd_, error);
}

int ControlStream::ReadLine(long long deadline_ms, std::string* line, std::string* error) {
  if (fd_ < 0) {
    *error = "not connected";
    return -1;
  }
  int rc = ReadUntilLine(fd_, deadline_ms, &buffer_, error);
  if (rc != 0) return rc;
  size_t newline = buffer_.find('\n');
  *line = buffer_.substr(0, newline);
  buffer_.erase(0, newline + 1);
  return 0;
}

}  // namespace common
