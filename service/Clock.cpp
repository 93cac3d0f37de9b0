/*
 * Reads the system's monotonic and wall clocks through one shared object that holds no state.
 */
#include "service/Clock.h"

#include <time.h>

namespace service {
namespace {

class SystemClock : public Clock {
 public:
  long long MonotonicMs() const override {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Rounds down to whole milliseconds: 2 s and 1999999 ns give 2001.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  long long WallSeconds() const override { return static_cast<long long>(time(nullptr)); }
};

}  // namespace

Clock& Clock::System() {
  static SystemClock clock;
  return clock;
}

}  // namespace service
