// Opening a hook program so that what runs is what was checked: the folders
// and the file (and a script's interpreter) are judged on descriptors, and
// the exec takes the descriptor.
#include "service/HookProgram.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/Files.h"
#include "util/Text.h"

namespace service {
namespace {

// As the kernel's own limit on links in one path resolution.
constexpr int kMaxLinks = 40;
// A link target longer than this is no folder a hook lives under.
constexpr size_t kMaxLinkTarget = 4096;
// The descriptors the program and a script's interpreter have in the child.
constexpr int kProgramFd = 3;
constexpr int kInterpreterFd = 4;
// The kernel reads this much of a script for its "#!" line.
constexpr size_t kScriptLineMax = 256;
// Descriptors above the program's are closed up to here in the child.
constexpr int kCloseUpTo = 1024;

using platform::Fd;

std::string Mode(mode_t mode) {
  char text[8];
  snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool OwnedByTrusted(const struct stat& st, uid_t self) {
  return st.st_uid == 0 || st.st_uid == self;
}

std::string Owner(const struct stat& st) {
  return "belongs to uid " + std::to_string(st.st_uid) + ", neither this user nor root";
}

/// A folder others cannot change: owned by root or self, and writable by
/// nobody else unless sticky (then nobody else may move what is in it).
bool CheckFolder(int fd, const std::string& shown, uid_t self, std::string* why) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *why = Concat({"folder ", shown, ": ", strerror(errno)});
    return false;
  }
  if (!OwnedByTrusted(st, self)) {
    *why = Concat({"folder ", shown, " ", Owner(st)});
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    *why = Concat({"folder ", shown, " is writable by group or others (mode ", Mode(st.st_mode),
                   "); run chmod go-w ", shown});
    return false;
  }
  return true;
}

bool InGroup(gid_t gid) {
  if (gid == getegid()) return true;
  int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  count = getgroups(count, groups.data());
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == gid) return true;
  }
  return false;
}

bool ExecutableBy(const struct stat& st, uid_t self) {
  if (self == 0) return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  if (st.st_uid == self) return (st.st_mode & S_IXUSR) != 0;
  if (InGroup(st.st_gid)) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Parent(const std::string& folder) {
  size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

/// name in the folder open as fd, which shown names. Below the root the
/// name is given as a whole path: the same file (nobody but root changes
/// the root), and an emulator that maps "/" to a folder of its own (qemu-user
/// with -L) still finds the system's.
int OpenBelow(int fd, const std::string& shown, const std::string& name, int flags) {
  if (shown == "/") return open(("/" + name).c_str(), flags);
  return openat(fd, name.c_str(), flags);
}

/// Opens path as OpenHookProgram describes and checks the file; a last
/// symbolic link is followed only when follow_last says so. The file's
/// descriptor in *fd.
bool OpenChecked(const std::string& path, uid_t self, bool follow_last, Fd* fd, std::string* why) {
  if (path.empty() || path[0] != '/') {
    *why = "not an absolute path";
    return false;
  }
  std::deque<std::string> names = platform::PathNames(path);
  if (names.empty()) {
    *why = "not a regular file";
    return false;
  }
  Fd folder(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string shown = "/";
  if (folder.get() < 0) {
    *why = Concat({"folder /: ", strerror(errno)});
    return false;
  }
  if (!CheckFolder(folder.get(), shown, self, why)) return false;
  int links = 0;
  // Invariant: folder is open, checked, and is the one shown names.
  while (names.size() > 1 || follow_last) {
    std::string name = names.front();
    const bool last = names.size() == 1;
    std::string next_shown = name == ".." ? Parent(shown) : Join(shown, name);
    Fd next(OpenBelow(folder.get(), shown, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (next.get() < 0 || fstat(next.get(), &st) != 0) {
      *why = last ? std::string(strerror(errno))
                  : Concat({"folder ", next_shown, ": ", strerror(errno)});
      return false;
    }
    // The last name, not a link: the file itself, opened below.
    if (last && !S_ISLNK(st.st_mode)) break;
    names.pop_front();
    if (S_ISLNK(st.st_mode)) {
      // The folder holding the link was checked; the link is followed only
      // when nobody else made it.
      if (!OwnedByTrusted(st, self)) {
        *why = Concat({"symbolic link ", next_shown, " ", Owner(st)});
        return false;
      }
      if (++links > kMaxLinks) {
        *why = Concat({"folder ", next_shown, ": ", strerror(ELOOP)});
        return false;
      }
      char target[kMaxLinkTarget];
      ssize_t n = readlinkat(next.get(), "", target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
        *why = Concat({"symbolic link ", next_shown, " cannot be read"});
        return false;
      }
      std::string to(target, static_cast<size_t>(n));
      std::deque<std::string> more = platform::PathNames(to);
      names.insert(names.begin(), more.begin(), more.end());
      if (to[0] == '/') {
        folder.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        shown = "/";
        if (folder.get() < 0) {
          *why = Concat({"folder /: ", strerror(errno)});
          return false;
        }
        if (!CheckFolder(folder.get(), shown, self, why)) return false;
      }
      if (names.empty()) {
        *why = "not a regular file";
        return false;
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      *why = Concat({next_shown, " is not a folder"});
      return false;
    }
    if (!CheckFolder(next.get(), next_shown, self, why)) return false;
    folder.Reset(next.Release());
    shown = next_shown;
  }

  // The program itself: a last symbolic link is not followed, and the file
  // is judged on the descriptor that will be run. O_NONBLOCK: a FIFO put
  // there must not hold the service in open.
  const std::string& name = names.front();
  Fd file(OpenBelow(folder.get(), shown, name,
                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) {
    *why = errno == ELOOP ? "a symbolic link; name the program itself" : strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0) {
    *why = strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return false;
  }
  if (!OwnedByTrusted(st, self)) {
    *why = "owned by uid " + std::to_string(st.st_uid) + ", neither this user nor root";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "writable by group or others; run chmod go-w " + path;
    return false;
  }
  if (!ExecutableBy(st, self)) {
    *why = "not executable (mode " + Mode(st.st_mode) + ")";
    return false;
  }
  fd->Reset(file.Release());
  return true;
}

bool IsScript(int fd) {
  char magic[2] = {0, 0};
  return pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
}

/// The interpreter and its optional argument from a script's first line,
/// read as the kernel reads it: the path up to a blank, then the rest of
/// the line, trimmed, as one argument.
bool ReadInterpreterLine(int fd, std::vector<std::string>* args, std::string* why) {
  char head[kScriptLineMax];
  ssize_t n = pread(fd, head, sizeof head, 0);
  std::string line(head, n > 0 ? static_cast<size_t>(n) : 0);
  size_t end = line.find('\n');
  if (end == std::string::npos) {
    *why = "the script's first line (#!) is longer than " + std::to_string(kScriptLineMax - 1) +
           " bytes or has no end";
    return false;
  }
  line.resize(end);
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t at = 2;
  while (at < line.size() && blank(line[at])) ++at;
  size_t stop = at;
  while (stop < line.size() && !blank(line[stop]) && line[stop] != '\0') ++stop;
  std::string interpreter = line.substr(at, stop - at);
  if (interpreter.empty()) {
    *why = "the script's first line (#!) names no interpreter";
    return false;
  }
  args->assign(1, interpreter);
  at = stop;
  while (at < line.size() && blank(line[at])) ++at;
  stop = line.find('\0', at);
  if (stop == std::string::npos) stop = line.size();
  while (stop > at && blank(line[stop - 1])) --stop;
  if (stop > at) args->push_back(line.substr(at, stop - at));
  return true;
}

std::string ProcFd(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

bool OpenHookProgram(const std::string& path, uid_t self, HookProgram* out, std::string* why) {
  Fd file;
  if (!OpenChecked(path, self, false, &file, why)) return false;
  HookProgram opened;
  opened.script = IsScript(file.get());
  Fd interpreter;
  if (opened.script) {
    // The kernel would open the interpreter by its path and hand it the
    // script as /dev/fd/N: here both are reached as the program was, and
    // the interpreter gets the checked descriptor through /proc.
    if (!ReadInterpreterLine(file.get(), &opened.interpreter_args, why)) return false;
    const std::string& named = opened.interpreter_args[0];
    std::string refusal;
    if (!OpenChecked(named, self, true, &interpreter, &refusal)) {
      *why = Concat({"interpreter ", named, ": ", refusal});
      return false;
    }
    if (IsScript(interpreter.get())) {
      *why = Concat({"interpreter ", named, " is a script itself; name a program"});
      return false;
    }
    struct stat by_fd {};
    struct stat by_proc {};
    if (fstat(file.get(), &by_fd) != 0 || stat(ProcFd(file.get()).c_str(), &by_proc) != 0 ||
        by_fd.st_dev != by_proc.st_dev || by_fd.st_ino != by_proc.st_ino) {
      *why = "a script's interpreter reads it through /proc/self/fd, and /proc is not mounted";
      return false;
    }
  }
  out->fd = file.Release();
  out->script = opened.script;
  out->interpreter_fd = interpreter.Release();
  out->interpreter_args = std::move(opened.interpreter_args);
  return true;
}

void CloseHookProgram(HookProgram* program) {
  for (int* fd : {&program->fd, &program->interpreter_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::vector<std::string> HookArguments(const HookProgram& program,
                                       const std::vector<std::string>& args) {
  if (!program.script) return args;
  std::vector<std::string> all = program.interpreter_args;
  all.push_back(ProcFd(kProgramFd));
  if (!args.empty()) all.insert(all.end(), args.begin() + 1, args.end());
  return all;
}

void ExecHookProgram(const HookProgram& program, char* const argv[], char* const envp[]) {
  // A script stays open across the exec for its interpreter to read;
  // a binary, and a script's interpreter, close with it.
  if (program.script) {
    if (program.interpreter_fd < 0) return;
    // Out of the way first: the script's descriptor may be 4.
    int interpreter = fcntl(program.interpreter_fd, F_DUPFD_CLOEXEC, kInterpreterFd + 1);
    if (interpreter < 0) return;
    if (program.fd == kProgramFd) {
      if (fcntl(kProgramFd, F_SETFD, 0) != 0) return;
    } else if (dup2(program.fd, kProgramFd) != kProgramFd) {
      return;
    }
    if (dup3(interpreter, kInterpreterFd, O_CLOEXEC) != kInterpreterFd) return;
    for (int fd = kInterpreterFd + 1; fd < kCloseUpTo; ++fd) close(fd);
    fexecve(kInterpreterFd, argv, envp);
    return;
  }
  if (program.fd == kProgramFd) {
    if (fcntl(kProgramFd, F_SETFD, FD_CLOEXEC) != 0) return;
  } else if (dup3(program.fd, kProgramFd, O_CLOEXEC) != kProgramFd) {
    return;
  }
  for (int fd = kProgramFd + 1; fd < kCloseUpTo; ++fd) close(fd);
  fexecve(kProgramFd, argv, envp);
}

}  // namespace service
