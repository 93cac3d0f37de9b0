#include "service/Backoff.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cmath>

#include "common/Config.h"

namespace service {

Backoff::Backoff() : state_(0) {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32);
  }
  Seed(seed);
}

void Backoff::Configure(double retry_min, double retry_max, double hold_off) {
  // The config reader refuses less; settings from anywhere else are held to
  // the same floors here, where every attempt's time is decided.
  min_ = std::fmax(retry_min, common::kMinPacingSeconds);
  max_ = std::fmax(retry_max, min_);
  hold_off_ = std::fmax(hold_off, common::kMinPacingSeconds);
}

void Backoff::Seed(uint64_t seed) { state_ = seed != 0 ? seed : 0x9E3779B97F4A7C15ull; }

double Backoff::Uniform() {
  // xorshift64*: plenty for spreading clients apart, and no table to carry.
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  uint64_t r = state_ * 0x2545F4914F6CDD1Dull;
  return static_cast<double>(r >> 11) / 9007199254740992.0;
}

double Backoff::NextDelay() {
  // Doubling stops mattering once the cap is reached; 60 keeps pow finite.
  int exponent = failures_ < 60 ? failures_ + 1 : 60;
  double cap = std::fmin(max_, min_ * std::pow(2.0, exponent));
  if (cap < min_) cap = min_;
  ++failures_;
  return min_ + (cap - min_) * Uniform();
}

long long Backoff::StartAt(long long wanted_ms, long long last_start_ms) const {
  if (last_start_ms < 0) return wanted_ms;
  // NaN compares false everywhere: fmax keeps the floor even then.
  double gap = std::fmax(hold_off_, common::kMinPacingSeconds);
  long long floor_ms = last_start_ms + static_cast<long long>(std::ceil(gap * 1000));
  return wanted_ms > floor_ms ? wanted_ms : floor_ms;
}

}  // namespace service
