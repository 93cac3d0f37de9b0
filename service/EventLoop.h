#ifndef TOVRA_SERVICE_EVENTLOOP_H
#define TOVRA_SERVICE_EVENTLOOP_H

#include <cstdint>
#include <functional>
#include <vector>

namespace service {

/// One thread's event loop: a poll(2) over the watched descriptors that
/// sleeps until the first of them is ready or the soonest timer is due.
/// Nothing ticks: with no descriptor ready and no timer due, the process
/// sleeps. Callbacks may add and remove watches and timers, and quit.
class EventLoop {
 public:
  using FdCallback = std::function<void(short revents)>;
  using TimerCallback = std::function<void()>;
  /// Names a timer; 0 is never handed out, so it can mean "none".
  using TimerId = uint64_t;

  /// Calls callback with poll's revents whenever fd is ready for events
  /// (POLLIN, ...). A second watch of the same fd replaces the first.
  void Watch(int fd, short events, FdCallback callback);
  void Unwatch(int fd);
  bool Watching(int fd) const;

  /// Calls callback once, `seconds` from now (fractions allowed).
  TimerId AddTimer(double seconds, TimerCallback callback);
  /// Forgets a timer that has not fired; unknown ids and 0 are ignored.
  void CancelTimer(TimerId id);
  /// Milliseconds until the timer fires (0 when due); -1 when there is none.
  long long TimerLeftMs(TimerId id) const;

  /// Runs until Quit, and returns its status.
  int Run();
  /// Makes Run return status once the callback that called it returns.
  void Quit(int status);
  bool Quitting() const { return quitting_; }

  /// How often poll has returned so far (wake-ups, for measurements).
  uint64_t WakeUps() const { return wake_ups_; }

  /// The loop's clock: monotonic milliseconds.
  static long long NowMs();

 private:
  struct WatchEntry {
    int fd;
    short events;
    uint64_t serial;  // tells a replaced watch from its successor
    FdCallback callback;
  };
  struct Timer {
    TimerId id;
    long long due_ms;
    TimerCallback callback;
  };
  /// Runs the callbacks of the timers that are due; the wait until the next.
  int FireDueTimers();

  std::vector<WatchEntry> watches_;
  std::vector<Timer> timers_;
  TimerId next_timer_ = 1;
  uint64_t next_serial_ = 1;
  bool quitting_ = false;
  int status_ = 0;
  uint64_t wake_ups_ = 0;
};

}  // namespace service

#endif
