// The control socket of a running service, plugged into its event loop.
#include "service/ControlChannel.h"

#include <memory>

#include "common/Json.h"
#include "service/Service.h"
#include "service/ServiceLog.h"
#include "util/Text.h"

#ifndef TOVRA_VERSION
// Used when the build defines no version, so the status reply still has a version field.
#define TOVRA_VERSION "unknown"
#endif

namespace service {
namespace {

std::string OkReply(ControlCommand command, const std::string& message) {
  JsonWriter w;
  w.BeginObject().Key("ok").Bool(true).Key("request").String(ControlCommandName(command));
  w.Key("message").String(message).EndObject();
  return w.Text();
}

}  // namespace

std::string StatusJson(const ServiceSnapshot& s, const char* event) {
  JsonWriter w;
  w.BeginObject().Key("ok").Bool(true).Key("request").String(event != nullptr ? "watch" : "status");
  if (event != nullptr) w.Key("event").String(event);
  w.Key("state").String(StateName(s.state));
  w.Key("family").StringOrNull(s.family.empty() ? nullptr : s.family.c_str());
  w.Key("user").StringOrNull(s.user.empty() ? nullptr : s.user.c_str());
  w.Key("since").Int(s.since);
  // Seconds that are not there are null, never a made-up 0.
  auto seconds_or_null = [&w](long long seconds) {
    if (seconds >= 0) w.Int(seconds);
    else w.Null();
  };
  w.Key("session_seconds");
  seconds_or_null(s.session_seconds);
  w.Key("last_keepalive_seconds_ago");
  seconds_or_null(s.last_keepalive_seconds_ago);
  w.Key("keepalives").BeginObject();
  w.Key("sent").Int(static_cast<long long>(s.keepalives_sent));
  w.Key("received").Int(static_cast<long long>(s.keepalives_received)).EndObject();
  w.Key("relogins").Int(static_cast<long long>(s.relogins));
  w.Key("last_error");
  if (s.last_error.empty()) {
    w.Null();
  } else {
    w.BeginObject().Key("code").Int(s.last_error_code).Key("message").String(s.last_error);
    w.EndObject();
  }
  w.Key("next_retry_seconds");
  seconds_or_null(s.next_retry_seconds);
  // Inside OfflineHours, and the end of the stay (null when it has none).
  w.Key("offline").Bool(s.offline);
  w.Key("offline_until")
      .StringOrNull(s.offline && !s.offline_until.empty() ? s.offline_until.c_str() : nullptr);
  w.Key("server").BeginObject();
  for (const auto& server : s.servers) w.Key(server.first).String(server.second);
  w.EndObject();
  w.Key("version").String(TOVRA_VERSION).EndObject();
  return w.Text();
}

ControlChannel::ControlChannel(Service& service, EventLoop& loop)
    : service_(service), server_([this](ControlCommand command, uid_t) { return Handle(command); },
                                 [](int priority, const std::string& line) {
                                   // The line goes in as an argument, not as the format, so a
                                   // percent sign in it is printed as it stands.
                                   Log().Write(static_cast<Level>(priority), "%s", line.c_str());
                                 }) {
  server_.Attach(&loop);
  service_.SetStateListener([this](const ServiceSnapshot& s) { OnChange(s); });
}

// The listener holds a pointer to this object, so it must be gone before the members are. The
// service therefore has to outlive the channel.
ControlChannel::~ControlChannel() { service_.SetStateListener(nullptr); }

void ControlChannel::OnChange(const ServiceSnapshot& s) {
  // Keep-alives counted change no state: watchers hear of states only.
  if (s.state == last_state_ && s.offline == last_offline_) return;
  last_offline_ = s.offline;
  const bool dropped = last_state_ == State::kLoggedIn && s.state == State::kRetrying &&
                       s.last_error.compare(0, 16, "session dropped:") == 0;
  last_state_ = s.state;
  if (!server_.HasWatchers()) return;
  if (dropped) server_.Push(StatusJson(s, "dropped"));
  server_.Push(StatusJson(s, StateName(s.state)));
}

bool ControlChannel::Open(const std::string& path, std::string* error) {
  return server_.Open(path, error);
}

std::string ControlChannel::Later(const std::function<void(Service::Answer)>& request,
                                  ControlCommand command) {
  // The answer comes at once (a request with nothing to wait for) or when
  // its step ends; the client waits for it, no one else does.
  struct Pending {
    bool inside = true;
    std::string text;
    uint64_t ticket = 0;
  };
  auto pending = std::make_shared<Pending>();
  request([this, pending, command](int code, const std::string& message) {
    JsonWriter w;
    w.BeginObject().Key("ok").Bool(true).Key("request").String(ControlCommandName(command));
    if (command == ControlCommand::kLogout) w.Key("code").Int(code);
    w.Key("message").String(message);
    if (command == ControlCommand::kReload && code == 0 && !service_.ReloadWarnings().empty()) {
      w.Key("warnings").BeginArray();
      for (const std::string& warning : service_.ReloadWarnings()) w.String(warning);
      w.EndArray();
    }
    w.EndObject();
    // A reload refused keeps the old settings: the request was not carried out.
    const std::string reply = command == ControlCommand::kReload && code != 0
                                  ? ControlErrorReply(message.c_str())
                                  : w.Text();
    if (pending->inside) {
      pending->text = reply;
    } else {
      server_.Finish(pending->ticket, reply);
    }
  });
  pending->inside = false;
  if (!pending->text.empty()) return pending->text;
  pending->ticket = server_.Defer();
  return "";
}

std::string ControlChannel::Handle(ControlCommand command) {
  switch (command) {
    case ControlCommand::kStatus: return StatusJson(service_.Snapshot());
    case ControlCommand::kLogin: {
      int rc = service_.RequestLogin();
      if (rc < 0) return ControlErrorReply("the service is stopping");
      if (rc == 2) {
        const std::string& until = service_.OfflineUntil();
        return ControlErrorReply(Concat({"offline", until.empty() ? "" : " until ", until,
                                         " (OfflineHours): logging in when the range ends"})
                                     .c_str());
      }
      return OkReply(command, rc == 0 ? "login requested" : "already logged in");
    }
    case ControlCommand::kLogout:
      return Later([this](Service::Answer answer) { service_.RequestLogout(std::move(answer)); },
                   command);
    case ControlCommand::kReload:
      // Answered with the outcome, also when the reload waits for a step.
      return Later([this](Service::Answer answer) { service_.RequestReload(std::move(answer)); },
                   command);
    case ControlCommand::kStop:
      return Later([this](Service::Answer answer) { service_.RequestStop(std::move(answer)); },
                   command);
    case ControlCommand::kWatch:
      if (!server_.KeepAsWatcher()) return ControlErrorReply("busy: too many watchers, try again");
      return StatusJson(service_.Snapshot(), StateName(service_.Snapshot().state));
    case ControlCommand::kInvalid: break;
  }
  return ControlErrorReply("unknown request");
}

}  // namespace service
