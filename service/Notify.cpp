#include "service/Notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace service {

void Notifier::Open() {
  const char* socket_name = getenv("NOTIFY_SOCKET");
  // Only a path or an abstract name can be a notify socket.
  if (socket_name != nullptr && (socket_name[0] == '/' || socket_name[0] == '@') &&
      strlen(socket_name) < sizeof(sockaddr_un{}.sun_path)) {
    address_ = socket_name;
  }
  const char* usec = getenv("WATCHDOG_USEC");
  const char* pid = getenv("WATCHDOG_PID");
  bool ours = pid == nullptr || strtol(pid, nullptr, 10) == static_cast<long>(getpid());
  if (usec != nullptr && ours) {
    char* end = nullptr;
    double value = strtod(usec, &end);
    if (end != usec && *end == '\0' && value > 0) watchdog_seconds_ = value / 1e6;
  }
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

bool Notifier::Send(const std::string& message) const {
  if (address_.empty()) return false;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  memcpy(to.sun_path, address_.data(), address_.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  if (address_[0] == '@') {
    to.sun_path[0] = '\0';  // the abstract namespace: no terminator counts
  } else {
    length += 1;
  }
  // Never blocks the loop: a manager whose queue is full misses this message.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  ssize_t sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<sockaddr*>(&to), length);
  close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace service
