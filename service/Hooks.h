#ifndef TOVRA_SERVICE_HOOKS_H
#define TOVRA_SERVICE_HOOKS_H

#include <sys/types.h>

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "service/EventLoop.h"

namespace service {

/// Runs the OnUp and OnDown programs: fork and exec, no shell, no arguments
/// but the program's own name, a small fixed environment with the facts in
/// TOVRA_EVENT, TOVRA_FAMILY, TOVRA_USER and TOVRA_REASON (printable text
/// only). Never waits: finished hooks are reaped when SIGCHLD arrives, and a
/// hook still running after its time limit is killed with its process group.
/// One runs at a time, in the order asked: a session's OnDown ends before
/// the next session's OnUp begins, so a script never undoes what came later.
class HookRunner {
 public:
  explicit HookRunner(EventLoop& loop) : loop_(loop) {}
  void SetTimeout(double seconds) { timeout_seconds_ = seconds; }

  /// Starts program, or queues it behind the hook that runs; false when it
  /// could not be started (logged).
  bool Run(const std::string& program, const char* event, const std::string& family,
           const std::string& user, const std::string& reason);
  /// Collects every hook that has ended, without blocking, and starts the
  /// next one queued.
  void Reap();
  /// Hooks running or waiting their turn.
  size_t Running() const { return running_.size() + queued_.size(); }
  /// Kills every hook still running, with its process group, and collects
  /// it; the queued ones are not run: nothing the service started outlives it.
  void KillAll();

 private:
  struct Request {
    std::string program;
    const char* event;
    std::string family, user, reason;
  };
  bool Start(const Request& request);

  EventLoop& loop_;
  double timeout_seconds_ = 30;
  /// Running hooks and their time limits.
  std::map<pid_t, std::unique_ptr<Timer>> running_;
  std::deque<Request> queued_;
};

/// text with every byte outside printable ASCII replaced by '?'.
std::string PrintableOnly(const std::string& text);

}  // namespace service

#endif
