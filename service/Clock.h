#ifndef TOVRA_SERVICE_CLOCK_H
#define TOVRA_SERVICE_CLOCK_H

#include <atomic>

namespace service {

/// The one clock of service mode: the event loop, the back-off, the session
/// timers, the status times and the control socket's expiries all read it.
/// The product uses the system's clocks; tests step their own.
class Clock {
 public:
  virtual ~Clock() = default;
  /// Milliseconds of a clock that never steps (CLOCK_MONOTONIC).
  virtual long long MonotonicMs() const = 0;
  /// Wall-clock seconds since 1970, only for showing a moment as a date.
  virtual long long WallSeconds() const = 0;

  /// The system's clocks.
  static Clock& System();
};

/// A clock that moves only when told (tests). Steps may read it from the
/// worker while the loop's thread moves it.
class SteppedClock : public Clock {
 public:
  explicit SteppedClock(long long start_ms = 1000000, long long wall = 1700000000)
      : mono_ms_(start_ms), wall_ms_(wall * 1000) {}
  long long MonotonicMs() const override { return mono_ms_; }
  long long WallSeconds() const override { return wall_ms_ / 1000; }
  /// Both clocks move by ms.
  void Advance(long long ms) {
    mono_ms_ += ms;
    wall_ms_ += ms;
  }
  /// The wall clock alone jumps (NTP on a router without a clock chip).
  void StepWall(long long seconds) { wall_ms_ += seconds * 1000; }

 private:
  std::atomic<long long> mono_ms_;
  std::atomic<long long> wall_ms_;
};

}  // namespace service

#endif
