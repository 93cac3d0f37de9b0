#include "platform/Files.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

FILE* OpenLogFile(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) close(fd);
  return f;
}

FILE* OpenTextFile(const char* path) {
  if (path == nullptr) return nullptr;
  return fopen(path, "re");
}

}  // namespace platform
