#ifndef TOVRA_SERVICE_EVENTLOOP_H
#define TOVRA_SERVICE_EVENTLOOP_H

#include <cstdint>
#include <functional>
#include <vector>

#include "service/Clock.h"

namespace service {

class EventLoop;

/// A timeout that owns its place on the loop: Arm puts it there (an armed
/// timer is moved, never doubled), Cancel and the destructor take it off.
/// It fires once per arming, on the loop's thread.
class Timer {
 public:
  Timer(EventLoop& loop, std::function<void()> callback);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  /// Fires `seconds` from now (fractions allowed; negative is now).
  void Arm(double seconds);
  void ArmMs(long long ms);
  void Cancel();
  bool Armed() const { return armed_; }
  /// Milliseconds until it fires (0 when due); -1 when not armed.
  long long LeftMs() const;

 private:
  friend class EventLoop;
  EventLoop& loop_;
  std::function<void()> callback_;
  bool armed_ = false;
  long long due_ms_ = 0;
  uint64_t order_ = 0;  // among timers due at once, the one armed first goes first
};

/// One thread's event loop: a poll(2) over the watched descriptors that
/// sleeps until the first of them is ready or the soonest timer is due.
/// Nothing ticks: with no descriptor ready and no timer due, the process
/// sleeps. Callbacks may add and remove watches and timers, and quit.
class EventLoop {
 public:
  using FdCallback = std::function<void(short revents)>;

  explicit EventLoop(Clock& clock = Clock::System()) : clock_(clock) {}
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Calls callback with poll's revents whenever fd is ready for events
  /// (POLLIN, ...). A second watch of the same fd replaces the first.
  void Watch(int fd, short events, FdCallback callback);
  void Unwatch(int fd);
  bool Watching(int fd) const;

  /// Runs until Quit, and returns its status.
  int Run();
  /// One round: the timers that are due, then one poll that waits at most
  /// max_wait_ms (and no longer than the next timer) and the descriptors'
  /// callbacks. The wait is the clock's Poll: on a stepped clock it ends as
  /// that clock's waits do, and moves it on when it times out. Tests with a
  /// stepped clock turn the loop by hand.
  void Turn(int max_wait_ms);
  /// Makes Run return status once the callback that called it returns.
  void Quit(int status);
  bool Quitting() const { return quitting_; }
  int Status() const { return status_; }

  /// How often poll has returned so far (wake-ups, for measurements).
  uint64_t WakeUps() const { return wake_ups_; }
  /// When the soonest timer is due (monotonic ms); -1 when none is armed.
  long long NextDueMs() const;

  /// The loop's clock: monotonic milliseconds.
  long long NowMs() const { return clock_.MonotonicMs(); }

 private:
  friend class Timer;
  struct WatchEntry {
    int fd;
    short events;
    uint64_t serial;  // tells a replaced watch from its successor
    FdCallback callback;
  };
  void Add(Timer* timer);
  void Remove(Timer* timer);
  /// Runs the callbacks of the timers that are due; when the next is due
  /// (monotonic ms), -1 when none is armed.
  long long FireDueTimers();

  Clock& clock_;
  std::vector<WatchEntry> watches_;
  std::vector<Timer*> timers_;
  uint64_t next_order_ = 1;
  uint64_t next_serial_ = 1;
  bool quitting_ = false;
  int status_ = 0;
  uint64_t wake_ups_ = 0;
};

}  // namespace service

#endif
