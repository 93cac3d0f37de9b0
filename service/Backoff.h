#ifndef TOVRA_SERVICE_BACKOFF_H
#define TOVRA_SERVICE_BACKOFF_H

#include <cstdint>

namespace service {

/// Re-login pacing: exponential back-off with full jitter, and a floor
/// between the starts of two attempts whatever their cause.
///
/// After n failures in a row the delay is drawn uniformly from
/// [RetryMin, min(RetryMax, RetryMin * 2^(n+1))]; an attempt never starts
/// sooner than HoldOff after the start of the one before. HoldOff and
/// RetryMin are at least common::kMinPacingSeconds whatever Configure is
/// given: StartAt is the one place that paces every attempt.
class Backoff {
 public:
  Backoff();
  void Configure(double retry_min, double retry_max, double hold_off);
  /// Seeds the jitter (tests); the default seed comes from the system.
  void Seed(uint64_t seed);

  /// The delay before the next attempt, in seconds, counting one more failure.
  double NextDelay();
  void Reset() { failures_ = 0; }
  int Failures() const { return failures_; }

  /// When an attempt wanted at `wanted_ms` may start, given the last start
  /// (monotonic ms; last_start_ms < 0 means none yet).
  long long StartAt(long long wanted_ms, long long last_start_ms) const;

  double RetryMin() const { return min_; }
  double RetryMax() const { return max_; }
  double HoldOff() const { return hold_off_; }

 private:
  double Uniform();  // in [0, 1)
  double min_ = 5;
  double max_ = 300;
  double hold_off_ = 10;
  int failures_ = 0;
  uint64_t state_;
};

}  // namespace service

#endif
