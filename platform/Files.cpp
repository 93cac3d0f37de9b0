#include "platform/Files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

FILE* OpenLogFile(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  // Non-blocking only for the open: a FIFO without a reader fails at once
  // instead of stopping the shell while it holds the lock.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    close(fd);
    return nullptr;
  }
  // An existing file keeps its mode through O_TRUNC: a regular one is narrowed
  // to 0600 as well (never a device such as /dev/null).
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600) fchmod(fd, 0600);
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) close(fd);
  return f;
}

FILE* OpenTextFile(const char* path, int* error) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  *error = EINVAL;
  if (path == nullptr) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  // Checked on the descriptor that was opened, never on the path first.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = kNotRegularFile;
    close(fd);
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    *error = errno;
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    *error = errno;
    close(fd);
  }
  return f;
}

}  // namespace platform
