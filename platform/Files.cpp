#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>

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

bool OthersMayAccess(int fd, const struct stat& st, unsigned rights) {
  rights &= 06;
  unsigned char acl[1024];
  ssize_t size = fgetxattr(fd, "system.posix_acl_access", acl, sizeof acl);
  // No list: the mode says it all.
  if (size < 0) return (st.st_mode & (rights << 3 | rights)) != 0;
  // Version 2, then entries of tag, permissions (16 bits each) and id (32).
  auto u16 = [&](size_t at) { return static_cast<unsigned>(acl[at] | acl[at + 1] << 8); };
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(acl[at]) | static_cast<uint32_t>(acl[at + 1]) << 8 |
           static_cast<uint32_t>(acl[at + 2]) << 16 | static_cast<uint32_t>(acl[at + 3]) << 24;
  };
  if (size < 4 || (size - 4) % 8 != 0 || u32(0) != 2) return true;  // unreadable: refused
  constexpr unsigned kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
  unsigned mask = 07;
  for (ssize_t at = 4; at < size; at += 8) {
    if (u16(at) == kMask) mask = u16(at + 2);
  }
  for (ssize_t at = 4; at < size; at += 8) {
    const unsigned tag = u16(at), perm = u16(at + 2);
    if (tag == kUser && u32(at + 4) == geteuid()) continue;
    if ((tag == kUser || tag == kGroupObj || tag == kGroup) && (perm & mask & rights) != 0) {
      return true;
    }
    if (tag == kOther && (perm & rights) != 0) return true;
  }
  return false;
}

namespace {

// As the kernel's own limit on links in one path resolution.
constexpr int kMaxLinks = 40;
constexpr size_t kMaxLinkTarget = 4096;

/// name in the folder open as fd. Below the root the name is given as a
/// whole path: the same file, and an emulator that maps "/" to a folder of
/// its own (qemu-user with -L) still finds the system's.
int OpenIn(int fd, bool at_root, const std::string& name, int flags) {
  if (at_root) return open(("/" + name).c_str(), flags);
  return openat(fd, name.c_str(), flags);
}

std::string Uid(uid_t uid) { return std::to_string(static_cast<unsigned long>(uid)); }

}  // namespace

void Fd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::deque<std::string> PathNames(const std::string& path) {
  std::deque<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    if (!name.empty() && name != ".") names.push_back(name);
    start = end + 1;
  }
  return names;
}

int OpenTrustedFile(const char* path, std::string* why) {
  const std::string whole = path != nullptr ? path : "";
  const uid_t self = geteuid();
  auto trusted = [self](const struct stat& st) { return st.st_uid == 0 || st.st_uid == self; };
  auto fail = [&](const std::string& text) {
    *why = whole + ": " + text;
    return -1;
  };
  if (whole.empty()) return fail(strerror(ENOENT));
  std::deque<std::string> names = PathNames(whole);
  bool at_root = whole[0] == '/';
  Fd folder(open(at_root ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return fail(strerror(errno));
  std::string shown = at_root ? "" : ".";
  int links = 0;
  // Every name but the file's own is a folder or a link; a link is judged
  // on the descriptor of what is then followed.
  while (!names.empty()) {
    const std::string name = names.front();
    names.pop_front();
    const bool last = names.empty();
    Fd next(OpenIn(folder.get(), at_root, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (next.get() < 0 || fstat(next.get(), &st) != 0) return fail(strerror(errno));
    const std::string next_shown = shown + "/" + name;
    if (S_ISLNK(st.st_mode)) {
      if (!trusted(st)) {
        return fail("reached through the symbolic link " + next_shown + ", owned by uid " +
                    Uid(st.st_uid) + ", neither this user (uid " + Uid(self) +
                    ") nor root; name the file itself");
      }
      if (++links > kMaxLinks) return fail(strerror(ELOOP));
      char target[kMaxLinkTarget];
      ssize_t n = readlinkat(next.get(), "", target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
        return fail("the symbolic link " + next_shown + " cannot be read");
      }
      const std::string to(target, static_cast<size_t>(n));
      std::deque<std::string> more = PathNames(to);
      names.insert(names.begin(), more.begin(), more.end());
      if (to[0] == '/') {
        folder.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) return fail(strerror(errno));
        at_root = true;
        shown = "";
      }
      if (names.empty()) return fail("not a regular file");
      continue;
    }
    if (last) {
      // The file itself: opened where it was judged, never through a link
      // put there since; O_NONBLOCK so that a FIFO does not hold the open.
      Fd file(OpenIn(folder.get(), at_root, name,
                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      if (file.get() < 0) return fail(strerror(errno));
      if (fstat(file.get(), &st) != 0) return fail(strerror(errno));
      if (!S_ISREG(st.st_mode)) return fail("not a regular file");
      if (!trusted(st)) {
        return fail("owned by uid " + Uid(st.st_uid) + ", neither this user (uid " + Uid(self) +
                    ") nor root; run chown " + Uid(self) + " " + whole);
      }
      if (OthersMayAccess(file.get(), st, 02)) {
        return fail("writable by group or others; run chmod go-w " + whole);
      }
      int flags = fcntl(file.get(), F_GETFL);
      if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
        return fail(strerror(errno));
      }
      return file.Release();
    }
    if (!S_ISDIR(st.st_mode)) return fail(next_shown + " is not a folder");
    folder.Reset(next.Release());
    at_root = false;
    shown = next_shown;
  }
  return fail("not a regular file");
}

}  // namespace platform
