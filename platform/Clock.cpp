#include "platform/Clock.h"

#include <chrono>
#include <climits>
#include <ctime>
#include <poll.h>
#include <sys/time.h>
#include <thread>

namespace platform {

namespace {

int PollFor(pollfd* fds, unsigned long count, long long ms) {
  if (ms > INT_MAX) ms = INT_MAX;
  return poll(fds, static_cast<nfds_t>(count), ms > 0 ? static_cast<int>(ms) : 0);
}

class SystemClock : public Clock {
 public:
  long long MonotonicMs() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }

  long long WallSeconds() const override { return static_cast<long long>(time(nullptr)); }

  LocalTime NowLocal() const override {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    time_t seconds = tv.tv_sec;
    tm parts{};
    localtime_r(&seconds, &parts);
    LocalTime t;
    t.year = parts.tm_year + 1900;
    t.month = parts.tm_mon + 1;
    t.day = parts.tm_mday;
    t.hour = parts.tm_hour;
    t.minute = parts.tm_min;
    t.second = parts.tm_sec;
    t.millisecond = static_cast<int>(tv.tv_usec / 1000);
    return t;
  }

  void SleepSeconds(int seconds) const override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }

  int Poll(pollfd* fds, unsigned long count, long long deadline_ms) const override {
    return PollFor(fds, count, deadline_ms - MonotonicMs());
  }
};

// Never destroyed: quit ends the process with exit() while the keep-alive
// thread may still be asleep in the clock.
SystemClock* const system_clock = new SystemClock;
std::atomic<const Clock*> current{nullptr};  // nullptr: the system's

}  // namespace

Clock& Clock::System() { return *system_clock; }

void SteppedClock::SleepSeconds(int seconds) const {
  if (seconds > 0) Advance(seconds * 1000LL);
  std::this_thread::sleep_for(std::chrono::microseconds(200));
}

int SteppedClock::Poll(pollfd* fds, unsigned long count, long long deadline_ms) const {
  using namespace std::chrono;
  ++waits_;
  // Real time runs out as the stepped time left would; in slices, so that a
  // wait already under way jumps once the test says its peer went silent.
  const auto real_end = steady_clock::now() + milliseconds(deadline_ms - MonotonicMs());
  constexpr long long kSliceMs = 10;
  for (;;) {
    long long look = look_ms_.load();
    long long settled = -1;
    if (look < 0 && settled_) {
      settled = settled_();
      if (settled >= 0) look = follow_look_ms_;
    }
    const long long real_left = duration_cast<milliseconds>(real_end - steady_clock::now()).count();
    if (look >= 0) {
      int r = PollFor(fds, count, look < real_left ? look : real_left);
      if (r != 0) return r;
      if (look >= real_left || look_ms_.load() >= 0) break;
      // The peer took nothing in while we looked: nothing is on its way.
      if (settled >= 0 && settled_() == settled) break;
      continue;
    }
    // A deadline already reached still looks once, as poll(0) does.
    int r = PollFor(fds, count, real_left < kSliceMs ? real_left : kSliceMs);
    if (r != 0) return r;
    if (real_left <= 0) break;
  }
  // Timed out: the clock reaches the deadline (unless another wait or the
  // test moved it further meanwhile).
  long long now = mono_ms_.load();
  while (now < deadline_ms && !mono_ms_.compare_exchange_weak(now, deadline_ms)) {
  }
  if (now < deadline_ms) wall_ms_ += deadline_ms - now;
  return 0;
}

void SetClock(const Clock* clock) { current.store(clock); }

const Clock& CurrentClock() {
  const Clock* clock = current.load();
  return clock != nullptr ? *clock : *system_clock;
}

long long NowSeconds() { return CurrentClock().WallSeconds(); }

LocalTime NowLocal() { return CurrentClock().NowLocal(); }

void SleepSeconds(int seconds) { CurrentClock().SleepSeconds(seconds); }

long long MonotonicMs() { return CurrentClock().MonotonicMs(); }

}  // namespace platform
