#ifndef TOVRA_PLATFORM_CLOCK_H
#define TOVRA_PLATFORM_CLOCK_H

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

/// The seam through which the program sees time. Tests install their own
/// source so that they can step the clock instead of sleeping.
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  /// Wall clock, whole seconds since 1970-01-01 00:00 UTC.
  virtual long long NowSeconds() = 0;
  /// Local time of day with milliseconds (the debug log's time stamps).
  virtual LocalTime NowLocal() = 0;
  virtual void SleepSeconds(int seconds) = 0;
};

/// Installs a clock source; nullptr restores the system's. Not thread-safe:
/// install before any thread that reads the clock starts.
void SetClockSource(ClockSource* source);

long long NowSeconds();
LocalTime NowLocal();
void SleepSeconds(int seconds);

/// Monotonic milliseconds, for the bounds of network waits; never injected.
long long MonotonicMs();

}  // namespace platform

#endif
