#ifndef TOVRA_SERVICE_HOOKS_H
#define TOVRA_SERVICE_HOOKS_H

#include <sys/types.h>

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
class HookRunner {
 public:
  explicit HookRunner(EventLoop& loop) : loop_(loop) {}
  void SetTimeout(double seconds) { timeout_seconds_ = seconds; }

  /// Starts program; false when it could not be started (logged).
  bool Run(const std::string& program, const char* event, const std::string& family,
           const std::string& user, const std::string& reason);
  /// Collects every hook that has ended, without blocking.
  void Reap();
  size_t Running() const { return running_.size(); }
  /// Kills every hook still running, with its process group, and collects
  /// it: nothing the service started outlives it.
  void KillAll();

 private:
  EventLoop& loop_;
  double timeout_seconds_ = 30;
  /// Running hooks and their time limits.
  std::map<pid_t, std::unique_ptr<Timer>> running_;
};

/// text with every byte outside printable ASCII replaced by '?'.
std::string PrintableOnly(const std::string& text);

}  // namespace service

#endif
