#include "service/Credentials.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Files.h"
#include "platform/Secret.h"
#include "util/Text.h"

namespace service {

namespace {

/// Reads up to the first newline (or the end) into out, dropping a CR before
/// it. At most kMaxLength bytes; more is an error, and so is none.
bool ReadLineInto(int fd, const char* what, SecretText* out, std::string* error) {
  char buffer[SecretText::kMaxLength + 2];
  size_t length = 0;
  bool ended = false;
  while (!ended && length < sizeof buffer) {
    ssize_t n = read(fd, buffer + length, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Concat({what, ": ", strerror(errno)});
      WipeSecret(buffer, sizeof buffer);
      return false;
    }
    if (n == 0) break;
    if (buffer[length] == '\n') ended = true;
    else ++length;
  }
  if (length > 0 && buffer[length - 1] == '\r') --length;
  bool ok = length > 0 && length <= SecretText::kMaxLength;
  if (!ok) {
    *error = std::string(what) +
             (length == 0 ? ": holds no password" : ": the password is longer than 255 bytes");
  } else {
    out->Assign(buffer, length);
  }
  WipeSecret(buffer, sizeof buffer);
  return ok;
}

}  // namespace

SecretText::SecretText() : data_{} {
  // Best effort: where locking is not allowed the secret may be swapped out.
  mlock(data_, sizeof data_);
}

SecretText::~SecretText() {
  Wipe();
  munlock(data_, sizeof data_);
}

bool SecretText::Assign(const char* text, size_t length) {
  if (length > kMaxLength) return false;
  Wipe();
  memcpy(data_, text, length);
  data_[length] = '\0';
  length_ = length;
  return true;
}

void SecretText::Swap(SecretText& other) {
  char held[kMaxLength + 1];
  memcpy(held, data_, sizeof held);
  size_t held_length = length_;
  memcpy(data_, other.data_, sizeof data_);
  length_ = other.length_;
  memcpy(other.data_, held, sizeof held);
  other.length_ = held_length;
  WipeSecret(held, sizeof held);
}

void SecretText::Wipe() {
  WipeSecret(data_, sizeof data_);
  length_ = 0;
}

bool ReadPasswordFile(const char* path, SecretText* out, std::string* error) {
  // Checked on the descriptor that was opened, never by path first.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error =
        Concat({path, ": ",
                errno == ELOOP ? "is a symbolic link; name the file itself" : strerror(errno)});
    return false;
  }
  struct stat st {};
  bool ok = false;
  if (fstat(fd, &st) != 0) {
    *error = Concat({path, ": ", strerror(errno)});
  } else if (!S_ISREG(st.st_mode)) {
    *error = std::string(path) + ": not a regular file";
  } else if (st.st_uid != geteuid() && st.st_uid != 0) {
    *error = Concat({path, ": owned by uid ", std::to_string(st.st_uid),
                     ", neither this user (uid ", std::to_string(geteuid()),
                     ") nor root; run chown ", std::to_string(geteuid()), " ", path});
  } else if (platform::OthersMayAccess(fd, st, 06)) {
    *error = Concat({path, ": readable or writable by group or others; run chmod 600 ", path});
  } else {
    ok = ReadLineInto(fd, path, out, error);
  }
  close(fd);
  return ok;
}

PasswordSource FindPasswordSource(const std::string& password_file, bool password_stdin,
                                  std::string* path) {
  path->clear();
  if (!password_file.empty()) {
    *path = password_file;
    return PasswordSource::kFile;
  }
  const char* directory = getenv("CREDENTIALS_DIRECTORY");
  if (directory != nullptr && *directory != '\0') {
    std::string credential = std::string(directory) + "/tovra.password";
    if (access(credential.c_str(), F_OK) == 0) {
      *path = credential;
      return PasswordSource::kCredential;
    }
  }
  return password_stdin ? PasswordSource::kStdin : PasswordSource::kNone;
}

bool ReadPasswordFrom(PasswordSource source, const std::string& path, SecretText* out,
                      std::string* error) {
  switch (source) {
    case PasswordSource::kFile:
    case PasswordSource::kCredential: return ReadPasswordFile(path.c_str(), out, error);
    case PasswordSource::kStdin: return ReadPasswordStream(STDIN_FILENO, out, error);
    case PasswordSource::kNone: break;
  }
  *error =
      "no password: set PasswordFile in the config, load the credential tovra.password, "
      "or give --password-stdin";
  return false;
}

bool ReadPasswordStream(int fd, SecretText* out, std::string* error) {
  // Typed at a terminal, the password is not echoed.
  termios saved{};
  bool terminal = isatty(fd) && tcgetattr(fd, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  bool ok = ReadLineInto(fd, "standard input", out, error);
  if (terminal) tcsetattr(fd, TCSAFLUSH, &saved);
  return ok;
}

}  // namespace service
