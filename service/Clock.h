#ifndef TOVRA_SERVICE_CLOCK_H
#define TOVRA_SERVICE_CLOCK_H

#include "platform/Clock.h"

namespace service {

/// The one clock of service mode is the program's: the event loop, the
/// back-off, the session timers, the status times and the control socket's
/// expiries read it. The product uses the system's clocks; tests step their own.
using Clock = platform::Clock;
using SteppedClock = platform::SteppedClock;

}  // namespace service

#endif
