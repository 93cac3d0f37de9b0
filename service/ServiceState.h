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
