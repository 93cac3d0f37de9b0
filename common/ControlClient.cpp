// The client's end of the control socket: one request, one reply.
#include <poll.h>
#include <sys/socket.h>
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

}  // namespace

int ControlExchange(const std::string& path, const std::string& request, int timeout_ms,
                    std::string* reply, std::string* error) {
  reply->clear();
  sockaddr_un address;
  if (!UnixSocketAddress(path, &address)) {
    *error = "the socket path is empty or too long";
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = strerror(errno);
    return -1;
  }
  const long long end = platform::MonotonicMs() + timeout_ms;
  auto wait = [&](short events) {
    for (;;) {
      long long left = end - platform::MonotonicMs();
      if (left <= 0) return 0;
      pollfd p{fd, events, 0};
      int rc = poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      return rc;
    }
  };
  // A full listen queue is a busy service, not an absent one: a Unix socket
  // says so with EAGAIN and must be asked again.
  int rc;
  while ((rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) != 0 &&
         (errno == EAGAIN || errno == EINTR)) {
    if (platform::MonotonicMs() >= end) {
      close(fd);
      *error = "the service did not accept the connection in time";
      return -2;
    }
    poll(nullptr, 0, 10);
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
      if (wait(POLLOUT) <= 0) {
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
  for (;;) {
    size_t newline = reply->find('\n');
    if (newline != std::string::npos) {
      reply->resize(newline);
      close(fd);
      return 0;
    }
    if (reply->size() > kMaxReply) {
      close(fd);
      *error = "the reply is too long";
      return -1;
    }
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      reply->append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (wait(POLLIN) <= 0) {
        close(fd);
        *error = "no reply in time";
        return -2;
      }
      continue;
    }
    int recv_errno = errno;
    close(fd);
    if (!reply->empty()) return 0;
    // It listened and took the connection: a service that is there, busy or
    // turning clients away, not an absent one.
    if (n == 0 || recv_errno == ECONNRESET) {
      *error = "the service closed the connection without a reply";
      return -4;
    }
    *error = strerror(recv_errno);
    return -1;
  }
}

}  // namespace common
