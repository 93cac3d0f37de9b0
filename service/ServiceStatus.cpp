// What the service tells about itself: the status words for the service
// manager and the log, and the snapshot behind the control socket's status.
#include <cstdio>

#include "service/Service.h"
#include "service/ServiceLog.h"
#include "service/ServiceSettings.h"
#include "util/Text.h"

namespace service {

std::string Service::StatusWords() const {
  switch (state_) {
    case State::kLoggedIn: return Concat({"logged in as ", user_, " (", driver_->Family(), ")"});
    case State::kLoggingIn: return "logging in as " + user_;
    case State::kRetrying:
      return Concat(
          {"retrying in ", SecondsText(CeilSeconds(retry_timer_.LeftMs())), ": ", retry_cause_});
    case State::kLoggedOut:
      if (!offline_) return "logged out";
      return offline_until_.empty() ? "offline (OfflineHours)" : "offline until " + offline_until_;
    case State::kStopped: return "stopped";
  }
  return "";
}

void Service::Notify(const std::string& message) {
  // Names come from outside: only printable text reaches the manager.
  const std::string clean =
      EscapeBytes(message, EscapeRule().Backslashed("").KeepNewline().Replace('?'));
  if (seams_.notify) seams_.notify(clean);
  notifier_.Send(clean);
}

void Service::LogStatus() {
  ServiceSnapshot s = Snapshot();
  Log().Write(Level::kInfo,
              "status: %s; %llu keep-alives received, %llu sent, %llu re-logins, %llu wake-ups; "
              "last error: %s",
              StatusWords().c_str(), static_cast<unsigned long long>(s.keepalives_received),
              static_cast<unsigned long long>(s.keepalives_sent),
              static_cast<unsigned long long>(s.relogins),
              static_cast<unsigned long long>(loop_.WakeUps()),
              s.last_error.empty() ? "none" : s.last_error.c_str());
}

ServiceSnapshot Service::Snapshot() const {
  const long long now = Now();
  ServiceSnapshot s;
  s.state = state_;
  s.family = driver_ != nullptr ? driver_->Family() : "";
  s.user = user_;
  // A moment is shown as a date, but measured on the monotonic clock.
  s.since = clock_.WallSeconds() - (now - since_ms_) / 1000;
  if (state_ == State::kLoggedIn && session_start_ms_ >= 0) {
    s.session_seconds = (now - session_start_ms_) / 1000;
  }
  if (last_keepalive_ms_ >= 0) s.last_keepalive_seconds_ago = (now - last_keepalive_ms_) / 1000;
  s.keepalives_sent = keepalives_sent_;
  s.keepalives_received = keepalives_received_;
  s.relogins = relogins_;
  s.last_error_code = last_error_code_;
  s.last_error = last_error_;
  if ((state_ == State::kRetrying || state_ == State::kLoggedOut) && retry_timer_.Armed()) {
    s.next_retry_seconds = CeilSeconds(retry_timer_.LeftMs());
  }
  // The store is the worker's while a step uses it: the servers as last seen.
  s.servers = servers_;
  s.offline = offline_;
  s.offline_until = offline_until_;
  return s;
}

std::vector<std::pair<std::string, std::string>> Service::StoreServers() const {
  std::vector<std::pair<std::string, std::string>> servers;
  if (driver_ == nullptr) return servers;
  // The store's one cursor moves even for reading.
  CAuthentication& method = const_cast<SessionDriver&>(*driver_).Method();
  for (method.First(); !method.AtSentinel(); method.Next()) {
    std::string key = method.Key();
    const size_t n = key.size();
    // LocalAddress and TestLocalAddress are this side's, not a server's.
    if (n > 7 && key.compare(n - 7, 7, "Address") == 0 && key != "TestLocalAddress" &&
        key != "LocalAddress") {
      servers.emplace_back(key.substr(0, n - 7), static_cast<char*>(*method.Value()));
    }
  }
  // With the port in use where the store has one; looked up after the walk,
  // which the one cursor must finish undisturbed.
  for (auto& server : servers) {
    int port = 0;
    if (method.Value((server.first + "Port").c_str(), &port) == 0 && port > 0 && port < 65536) {
      server.second += ":" + std::to_string(port);
    }
  }
  return servers;
}

}  // namespace service
