#ifndef TOVRA_PLATFORM_FILES_H
#define TOVRA_PLATFORM_FILES_H

#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <string>

namespace platform {

/// Opens the debug log for writing, created or truncated: a regular file of
/// ours with no other link (left with mode 0600: it holds user names and
/// challenge digests) or a character device; through a symbolic link only
/// our own standard error (stderr itself is returned), the null device or a
/// character device of ours. nullptr when it cannot be opened or is
/// refused, with errno set and the reason in *reason when given.
FILE* OpenLogFile(const char* path, const char** reason = nullptr);

/// What OpenLogFile does instead, for tests and fuzz targets; nullptr
/// restores the real one.
using LogFileOpener = FILE* (*)(const char* path, const char** reason);
void SetLogFileOpener(LogFileOpener opener);

/// Refusal of OpenTextFile for what is not a regular file (a FIFO, a device).
constexpr int kNotRegularFile = -1;

/// Opens a regular text file for reading without ever waiting on the open (a
/// FIFO without a writer is refused, not waited for); nullptr when it cannot
/// be opened, with errno or kNotRegularFile in *error when given.
FILE* OpenTextFile(const char* path, int* error = nullptr);

/// Whether anybody but the owner (and this user) has any of rights (06 read
/// and write, 02 write) on the open file. With an access list the mode's
/// group bits are the list's mask, not the group's rights: the list itself
/// is read (systemd leaves a credential root's with an entry for the
/// service's user alone); a list that cannot be read counts as yes.
bool OthersMayAccess(int fd, const struct stat& st, unsigned rights);

/// A descriptor owned: closed on every path out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(-1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd);
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

/// The names of a path in order, without empty ones and ".".
std::deque<std::string> PathNames(const std::string& path);

/// Opens a file that steers what this program does with its rights (a
/// config) for reading: it is refused, with the path, the reason and the
/// fix in *why, when group or others may write it, when it belongs to a
/// user other than root or this one, or when the path passes through a
/// symbolic link such a user owns (the links are judged on what is
/// followed, folder by folder). The descriptor (close-on-exec, blocking)
/// or -1. A FIFO is not waited for.
int OpenTrustedFile(const char* path, std::string* why);

}  // namespace platform

#endif
