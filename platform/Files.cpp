#include "platform/Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

namespace {
LogFileOpener log_file_opener = nullptr;

/// Fails with errno set (for callers that report strerror) and the reason.
FILE* Refuse(int fd, int error, const char* text, const char** reason) {
  if (fd >= 0) close(fd);
  if (reason != nullptr) *reason = text != nullptr ? text : strerror(error);
  errno = error;
  return nullptr;
}

/// A symbolic link is followed only to what keeps nothing and shows nothing
/// to others: our own standard error (/dev/stderr names it), the null
/// device, or a character device of ours such as our terminal. Nothing is
/// created or truncated through a link.
FILE* OpenLinkedDevice(const char* path, const char** reason) {
  const char* refusal = "it is a symbolic link";
  int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Refuse(-1, ELOOP, refusal, reason);
  struct stat st {};
  struct stat err {};
  if (fstat(fd, &st) != 0) return Refuse(fd, ELOOP, refusal, reason);
  if (fstat(STDERR_FILENO, &err) == 0 && st.st_dev == err.st_dev && st.st_ino == err.st_ino) {
    close(fd);
    return stderr;
  }
  const bool null_device = S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
  if (!S_ISCHR(st.st_mode) || (!null_device && st.st_uid != geteuid()))
    return Refuse(fd, ELOOP, refusal, reason);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
    return Refuse(fd, errno, nullptr, reason);
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) return Refuse(fd, errno, nullptr, reason);
  return f;
}
}  // namespace

void SetLogFileOpener(LogFileOpener opener) { log_file_opener = opener; }

FILE* OpenLogFile(const char* path, const char** reason) {
  if (log_file_opener != nullptr) return log_file_opener(path, reason);
  if (path == nullptr || *path == '\0') return Refuse(-1, ENOENT, nullptr, reason);
  // Never through a symbolic link (a planted one would make us overwrite
  // the file it points at), never waiting on a FIFO without a reader, and
  // nothing truncated before the descriptor has been checked.
  int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0 && errno == ELOOP) return OpenLinkedDevice(path, reason);
  if (fd < 0) return Refuse(-1, errno, nullptr, reason);
  struct stat st {};
  if (fstat(fd, &st) != 0) return Refuse(fd, errno, nullptr, reason);
  // Devices such as /dev/null or a terminal are fine: they keep nothing.
  if (!S_ISCHR(st.st_mode)) {
    if (!S_ISREG(st.st_mode))
      return Refuse(fd, EINVAL, "not a regular file or a character device", reason);
    // The log holds what recovers a password offline (nonce, time stamp,
    // digest): only a file of ours that no other name reaches.
    if (st.st_uid != geteuid())
      return Refuse(fd, EPERM, "the file belongs to another user", reason);
    if (st.st_nlink != 1) return Refuse(fd, EMLINK, "the file has other hard links", reason);
    if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)
      return Refuse(fd, errno, nullptr, reason);
    if (ftruncate(fd, 0) != 0) return Refuse(fd, errno, nullptr, reason);
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
    return Refuse(fd, errno, nullptr, reason);
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) return Refuse(fd, errno, nullptr, reason);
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
