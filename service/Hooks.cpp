#include "service/Hooks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "service/HookProgram.h"
#include "service/ServiceLog.h"
#include "util/Text.h"

namespace service {

std::string PrintableOnly(const std::string& text) {
  return EscapeBytes(text, EscapeRule().Backslashed("").Replace('?'));
}

bool HookRunner::Run(const std::string& program, const char* event, const std::string& family,
                     const std::string& user, const std::string& reason) {
  if (program.empty()) return true;
  Request request{program, event, family, user, reason};
  if (!running_.empty() || !queued_.empty()) {
    Log().Write(Level::kInfo, "hook %s for %s waits for the hook that runs", program.c_str(),
                event);
    queued_.push_back(std::move(request));
    return true;
  }
  return Start(request);
}

bool HookRunner::Start(const Request& request) {
  const std::string& program = request.program;
  const char* event = request.event;
  // The hook runs with the service's rights (often root's): a program that
  // another user may change, or whose folders they may change, would be
  // theirs to steer, and is not run. The descriptor checked is the one run.
  HookProgram checked;
  std::string refusal;
  if (!OpenHookProgram(program, geteuid(), &checked, &refusal)) {
    Log().Write(Level::kError, "hook %s not run for %s: %s", program.c_str(), event,
                refusal.c_str());
    return false;
  }
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      std::string("TOVRA_EVENT=") + event,
      "TOVRA_FAMILY=" + PrintableOnly(request.family),
      "TOVRA_USER=" + PrintableOnly(request.user),
      "TOVRA_REASON=" + PrintableOnly(request.reason),
  };
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<std::string> args = HookArguments(checked, {program});
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    Log().Write(Level::kError, "hook %s could not be started: %s", program.c_str(),
                strerror(errno));
    CloseHookProgram(&checked);
    return false;
  }
  if (pid == 0) {
    // Its own process group, so that a time-out kills what it started too;
    // the signals the service blocks or catches are the child's own again.
    setpgid(0, 0);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD, SIGPIPE}) signal(s, SIG_DFL);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    ExecHookProgram(checked, argv.data(), envp.data());
    _exit(127);
  }
  CloseHookProgram(&checked);
  setpgid(pid, pid);  // also from here, so that a kill cannot come before it
  Log().Write(Level::kInfo, "hook %s started for %s (pid %d)", program.c_str(), event,
              static_cast<int>(pid));
  auto limit = std::make_unique<Timer>(loop_, [this, pid, program] {
    Log().Write(Level::kWarning, "hook %s (pid %d) still runs after %g s: killed", program.c_str(),
                static_cast<int>(pid), timeout_seconds_);
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);  // the reap follows on SIGCHLD
  });
  limit->Arm(timeout_seconds_);
  running_[pid] = std::move(limit);
  return true;
}

void HookRunner::Reap() {
  for (auto it = running_.begin(); it != running_.end();) {
    int status = 0;
    pid_t r = waitpid(it->first, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) {
      ++it;
      continue;
    }
    if (r == it->first) {
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        Log().Write(Level::kWarning, "hook (pid %d) ended with status %d",
                    static_cast<int>(it->first), WEXITSTATUS(status));
      } else if (WIFSIGNALED(status)) {
        Log().Write(Level::kWarning, "hook (pid %d) ended by signal %d",
                    static_cast<int>(it->first), WTERMSIG(status));
      }
    }
    it = running_.erase(it);
  }
  // The next in line, once none runs; one that cannot start gives way.
  while (running_.empty() && !queued_.empty()) {
    Request next = std::move(queued_.front());
    queued_.pop_front();
    Start(next);
  }
}

void HookRunner::KillAll() {
  for (const Request& request : queued_) {
    Log().Write(Level::kWarning, "hook %s for %s not run: the service ends",
                request.program.c_str(), request.event);
  }
  queued_.clear();
  Reap();  // those that ended already are no news
  for (auto& hook : running_) {
    Log().Write(Level::kWarning, "hook (pid %d) still runs as the service ends: killed",
                static_cast<int>(hook.first));
    kill(-hook.first, SIGKILL);
    kill(hook.first, SIGKILL);
  }
  // A killed process ends at once; its status is collected here, since no
  // loop turns after this.
  for (auto& hook : running_) {
    int status = 0;
    while (waitpid(hook.first, &status, 0) < 0 && errno == EINTR) {
    }
  }
  running_.clear();
}

}  // namespace service
