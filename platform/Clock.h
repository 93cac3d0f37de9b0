#ifndef TOVRA_PLATFORM_CLOCK_H
#define TOVRA_PLATFORM_CLOCK_H

#include <atomic>
#include <functional>
#include <utility>

struct pollfd;

namespace platform {

/// Local calendar time with its millisecond part.
struct LocalTime {
  int year = 0;   // e.g. 2005
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0;
  int second = 0;
  int millisecond = 0;  // 0..999
};

/// The one clock of the program: every deadline, time stamp and sleep reads
/// it, and every wait on a socket ends in its Poll, so that a test which
/// steps the clock also ends the waits that the clock bounds.
class Clock {
 public:
  virtual ~Clock() = default;
  /// Milliseconds of a clock that never steps (CLOCK_MONOTONIC).
  virtual long long MonotonicMs() const = 0;
  /// Wall clock, whole seconds since 1970-01-01 00:00 UTC.
  virtual long long WallSeconds() const = 0;
  /// Local time of day with milliseconds (the debug log's time stamps).
  virtual LocalTime NowLocal() const = 0;
  virtual void SleepSeconds(int seconds) const = 0;
  /// poll() on fds until one is ready or deadline_ms (a MonotonicMs value)
  /// is reached; poll's result, errno as poll leaves it.
  virtual int Poll(pollfd* fds, unsigned long count, long long deadline_ms) const = 0;

  /// The system's clocks.
  static Clock& System();
};

/// A clock that moves only when told, when slept on, or when a wait on it
/// times out (tests). Steps may read it from other threads while one moves it.
///
/// A wait that times out moves the clock to its deadline. While the test's
/// peer may still answer, a wait first waits the whole time left for real,
/// so that a late answer (under a sanitizer or valgrind) still gets through.
/// Once the test says its peer is silent, a wait looks only briefly for
/// bytes and then times out at once; a wait under way does so too. A peer
/// that drops some messages and answers others can say itself, at each
/// wait, whether anything is still on its way (FollowPeer).
class SteppedClock : public Clock {
 public:
  explicit SteppedClock(long long start_ms = 1000000, long long wall = 1700000000)
      : mono_ms_(start_ms), wall_ms_(wall * 1000) {}
  long long MonotonicMs() const override { return mono_ms_; }
  long long WallSeconds() const override { return wall_ms_ / 1000; }
  LocalTime NowLocal() const override { return local_; }
  /// Moves the clock on and yields briefly, so that a thread that sleeps in
  /// a loop lets the test look between its rounds.
  void SleepSeconds(int seconds) const override;
  int Poll(pollfd* fds, unsigned long count, long long deadline_ms) const override;

  /// Both clocks move by ms.
  void Advance(long long ms) const {
    mono_ms_ += ms;
    wall_ms_ += ms;
  }
  /// The wall clock alone jumps (NTP on a router without a clock chip).
  void StepWall(long long seconds) const { wall_ms_ += seconds * 1000; }
  /// What NowLocal returns (set before threads read it).
  void SetLocal(const LocalTime& local) { local_ = local; }
  /// From now on no answer is due: waits look for bytes for look_ms of
  /// real time, then time out.
  void PeerSilent(long long look_ms = 20) { look_ms_ = look_ms; }
  /// Waits take their whole time again.
  void PeerMayAnswer() { look_ms_ = -1; }
  /// Every wait asks settled() whether the peer may still answer: -1 while
  /// it holds something it has neither answered nor dropped, else a count
  /// that grows with everything it takes in. A wait looks for bytes for
  /// look_ms and times out when the peer stayed settled, with the same
  /// count, all that time; else it waits on. Set it before the waits that
  /// ask begin, and nullptr after they end.
  void FollowPeer(std::function<long long()> settled, long long look_ms = 20) {
    settled_ = std::move(settled);
    follow_look_ms_ = look_ms;
  }
  /// How many waits have begun: a test's peer that sends one thing into
  /// every wait paces itself by it.
  long long Waits() const { return waits_; }

 private:
  mutable std::atomic<long long> mono_ms_;
  mutable std::atomic<long long> wall_ms_;
  mutable std::atomic<long long> waits_{0};
  LocalTime local_;
  std::atomic<long long> look_ms_{-1};  // -1: the whole time left
  std::function<long long()> settled_;
  long long follow_look_ms_ = 20;
};

/// Installs the program's clock; nullptr restores the system's. Install
/// before the threads that read it start and restore after they end.
void SetClock(const Clock* clock);
/// The installed clock.
const Clock& CurrentClock();

/// Installs a clock for the life of the object (tests).
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& clock) { SetClock(&clock); }
  ~ScopedClock() { SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

long long NowSeconds();
LocalTime NowLocal();
void SleepSeconds(int seconds);
/// Monotonic milliseconds, for the bounds of network waits.
long long MonotonicMs();

}  // namespace platform

#endif
