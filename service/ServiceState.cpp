// The session's states and the one table of the changes between them.
#include "service/ServiceState.h"

namespace service {
namespace {

struct Change {
  State from;
  Event event;
  State to;
};

// Every change the service makes: Service::Move is its one way to change
// state, and it asks NextState. A stop and the loop's end lead
// to stopped from anywhere (below).
constexpr Change kChanges[] = {
    {State::kLoggingIn, Event::kAttempt, State::kLoggingIn},  // the first attempt
    {State::kRetrying, Event::kAttempt, State::kLoggingIn},
    {State::kLoggingIn, Event::kLoggedIn, State::kLoggedIn},
    {State::kLoggingIn, Event::kFailed, State::kRetrying},  // paced by the back-off
    {State::kLoggingIn, Event::kRefused, State::kStopped},  // exit 3, 4, 5, 6
    {State::kLoggedIn, Event::kDropped, State::kRetrying},
    {State::kLoggedIn, Event::kLoggedOff, State::kLoggedOut},  // after the logout step
    {State::kLoggedIn, Event::kReloaded, State::kRetrying},    // after the logout step
    // A logout asked for before or during an attempt, while retrying, or again.
    {State::kLoggingIn, Event::kLoggedOff, State::kLoggedOut},
    {State::kRetrying, Event::kLoggedOff, State::kLoggedOut},
    {State::kLoggedOut, Event::kLoggedOff, State::kLoggedOut},
    // The retry timer then waits out HoldOff.
    {State::kLoggedOut, Event::kLoginRequested, State::kRetrying},
    {State::kRetrying, Event::kLoginRequested, State::kRetrying},
};

RefusedChangeHook refused_hook = nullptr;

}  // namespace

const char* StateName(State state) {
  switch (state) {
    case State::kLoggingIn: return "logging-in";
    case State::kLoggedIn: return "logged-in";
    case State::kRetrying: return "retrying";
    case State::kLoggedOut: return "logged-out";
    case State::kStopped: return "stopped";
  }
  return "?";
}

const char* EventName(Event event) {
  switch (event) {
    case Event::kAttempt: return "attempt";
    case Event::kLoggedIn: return "logged-in";
    case Event::kFailed: return "failed";
    case Event::kRefused: return "refused";
    case Event::kDropped: return "dropped";
    case Event::kLoggedOff: return "logged-off";
    case Event::kReloaded: return "reloaded";
    case Event::kLoginRequested: return "login-requested";
    case Event::kStopped: return "stopped";
    case Event::kEnded: return "ended";
  }
  return "?";
}

bool NextState(State from, Event event, State* to) {
  // The stop's end from any state but stopped; the loop's end from any.
  if ((event == Event::kStopped && from != State::kStopped) || event == Event::kEnded) {
    *to = State::kStopped;
    return true;
  }
  for (const Change& change : kChanges) {
    if (change.from == from && change.event == event) {
      *to = change.to;
      return true;
    }
  }
  return false;
}

void SetRefusedChangeHook(RefusedChangeHook hook) { refused_hook = hook; }

RefusedChangeHook RefusedChange() { return refused_hook; }

}  // namespace service
