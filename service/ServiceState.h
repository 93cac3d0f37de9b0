#ifndef TOVRA_SERVICE_SERVICESTATE_H
#define TOVRA_SERVICE_SERVICESTATE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace service {

/// Where the supervised session stands.
enum class State { kLoggingIn, kLoggedIn, kRetrying, kLoggedOut, kStopped };

/// The state's name in words ("logged-in", "retrying", ...).
const char* StateName(State state);

/// What moves the session from one state to another.
enum class Event {
  kAttempt,         // a login attempt begins (the first, or the retry timer's)
  kLoggedIn,        // the attempt logged in
  kFailed,          // the attempt failed for a cause that retrying may cure
  kRefused,         // the attempt met a refusal that retrying cannot cure
  kDropped,         // the session ended unasked (silence, the probe, a failed send)
  kLoggedOff,       // a logout asked for has ended, or found no session
  kReloaded,        // a reload changed what the session depends on and logged it off
  kLoginRequested,  // a login asked for while not logged in
  kStopped,         // a stop has ended
  kEnded,           // the loop has ended, whatever ended it
};

/// The event's name in words ("logged-in", "dropped", ...).
const char* EventName(Event event);

/// The state table: where `event` leads from `from`. false when the table
/// has no such change, which is a fault of the caller: the state stays.
bool NextState(State from, Event event, State* to);

/// Called with every change the table refused (after it is logged), so
/// that a test fails on one; nullptr: none. Set before any service runs.
using RefusedChangeHook = void (*)(State from, Event event);
void SetRefusedChangeHook(RefusedChangeHook hook);
RefusedChangeHook RefusedChange();

/// The cause of the retrying state a reload enters when it logs in anew.
constexpr const char kReloadCause[] = "reloaded";

/// A copy of everything a status report shows. Durations come from the
/// monotonic clock, so a step of the wall clock changes none of them; -1
/// means none (never, or not in this state).
struct ServiceSnapshot {
  State state = State::kLoggingIn;
  /// "Digital", "Toshiba"; empty before a family was detected.
  std::string family;
  /// The user of the session (or the attempt) the report is about.
  std::string user;
  /// When the current state began, as wall-clock seconds since 1970: now
  /// less the time spent in it.
  long long since = 0;
  /// How long the current session has lasted.
  long long session_seconds = -1;
  /// Since the last keep-alive exchanged (Digital: request answered; Toshiba: sent).
  long long last_keepalive_seconds_ago = -1;
  /// Keep-alives sent: Digital replies, Toshiba keep-alive messages.
  uint64_t keepalives_sent = 0;
  /// Digital Keep-Alive Requests received from the status server.
  uint64_t keepalives_received = 0;
  /// Successful logins after the first one.
  uint64_t relogins = 0;
  /// The last failure: the method's return code (or Digital status) and its text.
  int last_error_code = 0;
  std::string last_error;
  /// Until the next login attempt, the retry timer's own time left.
  long long next_retry_seconds = -1;
  /// While retrying: why ("login requested", kReloadCause, the failure).
  std::string retry_cause;
  /// Server addresses found so far, by root name, with the port where the
  /// store has one ("Login", "127.0.0.1:60001").
  std::vector<std::pair<std::string, std::string>> servers;
  /// Inside OfflineHours (logged off on purpose), and until when ("06:00";
  /// "" when the ranges cover the whole day).
  bool offline = false;
  std::string offline_until;
};

}  // namespace service

#endif
