/*
 * Serves the time and sleeps through one replaceable source, looked up on each call, so an
 * installed clock takes effect at once. Monotonic time bypasses that source and keeps running
 * while a test steps the clock.
 */
#include "platform/Clock.h"

#include <chrono>
#include <ctime>
#include <sys/time.h>
#include <thread>

namespace platform {

namespace {

class SystemClock : public ClockSource {
 public:
  long long NowSeconds() override { return static_cast<long long>(time(nullptr)); }

  LocalTime NowLocal() override {
    timeval tv{};
    // One reading supplies both the seconds and the milliseconds, so they cannot straddle a
    // second's turn.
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
    // Truncated, not rounded: 999999 microseconds give 999, never 1000.
    t.millisecond = static_cast<int>(tv.tv_usec / 1000);
    return t;
  }

  void SleepSeconds(int seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
};

// Never destroyed: quit ends the process with exit() while the keep-alive
// thread may still be asleep in the clock.
SystemClock* const system_clock = new SystemClock;
// Borrowed, never deleted here: an installed source must outlive its use.
ClockSource* current = nullptr;  // nullptr: the system's

ClockSource* Current() { return current != nullptr ? current : system_clock; }

}  // namespace

void SetClockSource(ClockSource* source) { current = source; }

long long NowSeconds() { return Current()->NowSeconds(); }

LocalTime NowLocal() { return Current()->NowLocal(); }

void SleepSeconds(int seconds) { Current()->SleepSeconds(seconds); }

long long MonotonicMs() {
  using namespace std::chrono;
  // The epoch is arbitrary, so only differences between two readings mean anything.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace platform
