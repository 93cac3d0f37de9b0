#ifndef TOVRA_SERVICE_STEPWORKER_H
#define TOVRA_SERVICE_STEPWORKER_H

#include <functional>
#include <string>
#include <thread>

#include "service/EventLoop.h"

namespace service {

/// Runs the service's steps that may wait on the network (detection, login,
/// logout, the probe, look-ups, a keep-alive send) off the loop's thread,
/// one at a time. The step runs on a thread of its own; its end reaches the
/// loop as a byte on a pipe, and the loop joins the thread (the hand-over's
/// happens-before) before it runs the step's `done`.
class StepWorker {
 public:
  explicit StepWorker(EventLoop& loop) : loop_(loop) {}
  /// Joins a step still running.
  ~StepWorker();
  StepWorker(const StepWorker&) = delete;
  StepWorker& operator=(const StepWorker&) = delete;

  /// Makes the pipe and watches it: false with the reason when it cannot.
  bool Open(std::string* error);
  /// Starts step; done follows on the loop once it has ended. false (and
  /// nothing started) while another step runs. Without a thread the step
  /// runs here, its end still coming through the loop.
  bool Start(const char* name, std::function<void()> step, std::function<void()> done);
  bool Busy() const { return busy_; }
  /// Waits for a running step's thread to end, without its `done` (for a
  /// service being destroyed).
  void Join();
  /// The running step's name ("login", "logout", ...); "" when idle.
  const char* Running() const { return busy_ ? name_ : ""; }

 private:
  static void Body(void* worker);
  void OnDone();

  EventLoop& loop_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
  bool busy_ = false;
  const char* name_ = "";
  std::function<void()> step_;
  std::function<void()> done_;
};

}  // namespace service

#endif
