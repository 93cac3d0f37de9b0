#include "tests/ProcessGuard.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {

constexpr const char* kPrefix = "/tmp/tovra-test-";

std::string& Folder() {
  static std::string folder;
  return folder;
}

std::string ReadAll(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

struct Process {
  pid_t parent = 0;
  pid_t group = 0;
};

// "pid (name) state ppid pgrp ...": the name may hold spaces and brackets.
bool ReadStat(pid_t pid, Process* process) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return false;
  char state = 0;
  int parent = 0, group = 0;
  if (sscanf(stat.c_str() + end + 1, " %c %d %d", &state, &parent, &group) != 3) return false;
  if (state == 'Z') return false;  // gone already
  process->parent = parent;
  process->group = group;
  return true;
}

bool OfTheRun(pid_t pid, const std::string& marker, const std::string& folder) {
  std::string base = "/proc/" + std::to_string(pid);
  std::string environ = ReadAll(base + "/environ");
  for (size_t at = 0; at < environ.size();) {
    size_t end = environ.find('\0', at);
    if (end == std::string::npos) end = environ.size();
    if (environ.compare(at, end - at, marker) == 0) return true;
    at = end + 1;
  }
  return ReadAll(base + "/cmdline").find(folder) != std::string::npos;
}

std::map<pid_t, Process> Processes(pid_t except) {
  std::map<pid_t, Process> all;
  DIR* proc = opendir("/proc");
  if (!proc) return all;
  while (dirent* entry = readdir(proc)) {
    if (!isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    Process process;
    if (pid > 1 && pid != except && ReadStat(pid, &process)) all[pid] = process;
  }
  closedir(proc);
  return all;
}

// Stops the run's processes round by round until a round finds no new one
// (a stopped process forks no more), then kills them all.
void EndTheRun(const std::string& folder) {
  const std::string marker = std::string(kRunVariable) + "=" + folder;
  const pid_t self = getpid();
  std::set<pid_t> stopped;
  for (int round = 0; round < 1000; ++round) {
    std::map<pid_t, Process> all = Processes(self);
    std::set<pid_t> members = stopped;
    for (const auto& [pid, process] : all) {
      if (OfTheRun(pid, marker, folder)) members.insert(pid);
    }
    // Children and process-group members of the run's processes belong to it.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [pid, process] : all) {
        if (members.count(pid) == 0 &&
            (members.count(process.parent) != 0 || members.count(process.group) != 0)) {
          members.insert(pid);
          grew = true;
        }
      }
    }
    bool fresh = false;
    for (pid_t pid : members) {
      if (stopped.insert(pid).second) {
        kill(pid, SIGSTOP);
        fresh = true;
      }
    }
    if (!fresh) break;
  }
  for (pid_t pid : stopped) kill(pid, SIGKILL);
}

int OpenUp(const char* path, const struct stat*, int type, FTW*) {
  if (type == FTW_D || type == FTW_DNR) chmod(path, 0700);
  return 0;
}

int RemoveOne(const char* path, const struct stat*, int, FTW*) {
  remove(path);
  return 0;
}

// Tests make folders no one may enter; the owner may change that.
void RemoveTree(const std::string& folder) {
  nftw(folder.c_str(), OpenUp, 16, FTW_PHYS);
  nftw(folder.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

// Folders of earlier runs whose process (named in the folder) is gone.
void RemoveStaleFolders() {
  DIR* tmp = opendir("/tmp");
  if (!tmp) return;
  const std::string name_prefix = std::string(kPrefix).substr(5);
  std::vector<std::string> stale;
  while (dirent* entry = readdir(tmp)) {
    std::string name = entry->d_name;
    if (name.compare(0, name_prefix.size(), name_prefix) != 0) continue;
    const char* digits = name.c_str() + name_prefix.size();
    char* end = nullptr;
    long pid = strtol(digits, &end, 10);
    if (end == digits || *end != '-' || pid <= 0) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    std::string path = "/tmp/" + name;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
      stale.push_back(path);
    }
  }
  closedir(tmp);
  for (const std::string& path : stale) RemoveTree(path);
}

// Whether the process is gone (or a zombie).
bool Ended(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  Process process;
  return !ReadStat(pid, &process);
}

// Returns once the process has ended: woken by its pidfd where the kernel has
// them, else asked every 50 ms.
void WaitForTheEnd(pid_t pid, int pidfd) {
  if (pidfd >= 0) {
    pollfd ended = {pidfd, POLLIN, 0};
    while (poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  while (!Ended(pid)) usleep(50000);
}

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// The watcher runs outside the run's process tree (its parent ends at once)
// and in a group of its own: ctest ends a test by killing its group and its
// descendants, and the watcher has its work to do then.
[[noreturn]] void Watch(pid_t run, const std::string& folder, int ready_fd) {
  setpgid(0, 0);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
    signal(s, SIG_IGN);
  }
  // The run's process waits for this word, so it is there to be opened.
  int pidfd = OpenPidfd(run);
  if (write(ready_fd, "+", 1) != 1) {
    // The run goes on unguarded; nothing to tell it with.
  }
  // Nothing of the run's output may wait on the watcher.
  int null_fd = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
  long limit = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd) {
    if (fd != pidfd) close(fd);
  }
  WaitForTheEnd(run, pidfd);
  EndTheRun(folder);
  RemoveTree(folder);
  _exit(0);
}

}  // namespace

const std::string& RunFolder() { return Folder(); }

std::string StartRunGuard() {
  if (!Folder().empty()) return Folder();
  // The run ends when what started it ends (ctest killed, an interrupted
  // make test), and then its processes go too.
  const pid_t starter = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != starter) raise(SIGKILL);
  RemoveStaleFolders();
  std::string pattern = kPrefix + std::to_string(getpid()) + "-XXXXXX";
  if (!mkdtemp(&pattern[0])) return "";
  // Tests that run a copy of a program as another user need to pass through.
  chmod(pattern.c_str(), 0755);
  setenv(kRunVariable, pattern.c_str(), 1);
  const pid_t run = getpid();
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return "";
  pid_t middle = fork();
  if (middle == 0) {
    close(ready[0]);
    if (fork() == 0) Watch(run, pattern, ready[1]);
    _exit(0);
  }
  close(ready[1]);
  char word = 0;
  bool watched = false;
  if (middle > 0) {
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    watched = read(ready[0], &word, 1) == 1;
  }
  close(ready[0]);
  if (!watched) {
    rmdir(pattern.c_str());
    unsetenv(kRunVariable);
    return "";
  }
  Folder() = pattern;
  return pattern;
}
