// The control socket of a running service, plugged into its event loop.
#include "service/ControlChannel.h"

#include <ctime>
#include <vector>

#include "common/Json.h"
#include "service/Service.h"
#include "service/ServiceLog.h"

#ifndef TOVRA_VERSION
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

std::string StatusJson(const ServiceSnapshot& s, long long now) {
  JsonWriter w;
  w.BeginObject().Key("ok").Bool(true).Key("request").String("status");
  w.Key("state").String(StateName(s.state));
  w.Key("family").StringOrNull(s.family.empty() ? nullptr : s.family.c_str());
  w.Key("user").StringOrNull(s.user.empty() ? nullptr : s.user.c_str());
  w.Key("since").Int(s.since);
  // Seconds that are not there are null, never a made-up 0.
  auto seconds_or_null = [&w](bool known, long long seconds) {
    if (known) w.Int(seconds < 0 ? 0 : seconds);
    else w.Null();
  };
  w.Key("session_seconds");
  seconds_or_null(s.session_start > 0, now - s.session_start);
  w.Key("last_keepalive_seconds_ago");
  seconds_or_null(s.last_keepalive > 0, now - s.last_keepalive);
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
  seconds_or_null(s.next_retry > 0, s.next_retry - now);
  w.Key("server").BeginObject();
  for (const auto& server : s.servers) w.Key(server.first).String(server.second);
  w.EndObject();
  w.Key("version").String(TOVRA_VERSION).EndObject();
  return w.Text();
}

ControlChannel::ControlChannel(Service& service, EventLoop& loop)
    : service_(service),
      loop_(loop),
      server_([this](ControlCommand command, uid_t) { return Handle(command); },
              [](int priority, const std::string& line) {
                Log().Write(static_cast<Level>(priority), "%s", line.c_str());
              }) {}

ControlChannel::~ControlChannel() {
  for (const auto& w : watched_) loop_.Unwatch(w.first);
  loop_.CancelTimer(expiry_);
}

bool ControlChannel::Open(const std::string& path, std::string* error) {
  if (!server_.Open(path, error)) return false;
  Sync();
  return true;
}

std::string ControlChannel::Handle(ControlCommand command) {
  switch (command) {
    case ControlCommand::kStatus:
      return StatusJson(service_.Snapshot(), static_cast<long long>(time(nullptr)));
    case ControlCommand::kLogin: {
      int rc = service_.RequestLogin();
      if (rc < 0) return ControlErrorReply("the service is stopping");
      return OkReply(command, rc == 0 ? "login requested" : "already logged in");
    }
    case ControlCommand::kLogout: {
      const bool attempting = service_.Attempting();
      bool was_logged_in = service_.Snapshot().state == State::kLoggedIn;
      int code = service_.RequestLogout();
      std::string message = code < 0       ? service_.Snapshot().last_error
                            : attempting   ? "logging off when the login attempt ends"
                            : was_logged_in ? "logged out"
                                            : "not logged in; staying logged out";
      JsonWriter w;
      w.BeginObject().Key("ok").Bool(true).Key("request").String("logout");
      w.Key("code").Int(code).Key("message").String(message).EndObject();
      return w.Text();
    }
    case ControlCommand::kReload: {
      std::string error;
      if (service_.Attempting()) {
        service_.RequestReload(&error);
        return OkReply(command, "reloading when the login attempt ends");
      }
      if (!service_.RequestReload(&error)) {
        Log().WriteLines(Level::kError, "reload refused, old settings kept: ", error);
        return ControlErrorReply(error.c_str());
      }
      Log().Write(Level::kNotice, "config %s reloaded", service_.CurrentConfig().path.c_str());
      return OkReply(command, "config reloaded");
    }
    case ControlCommand::kStop:
      if (service_.Attempting()) {
        service_.RequestStop();
        return OkReply(command, "stopping when the login attempt ends");
      }
      service_.RequestStop();
      return OkReply(command, "stopped");
    case ControlCommand::kInvalid:
      break;
  }
  return ControlErrorReply("unknown request");
}

void ControlChannel::Sync() {
  std::vector<pollfd> fds;
  server_.AddPollFds(&fds);
  for (auto it = watched_.begin(); it != watched_.end();) {
    bool still = false;
    for (const pollfd& p : fds) still = still || p.fd == it->first;
    if (still) {
      ++it;
      continue;
    }
    loop_.Unwatch(it->first);
    it = watched_.erase(it);
  }
  for (const pollfd& p : fds) {
    auto known = watched_.find(p.fd);
    if (known != watched_.end() && known->second == p.events) continue;
    const int fd = p.fd;
    const short events = p.events;
    watched_[fd] = events;
    loop_.Watch(fd, events, [this, fd, events](short revents) {
      pollfd ready{fd, events, revents};
      server_.HandlePoll(&ready, 1, EventLoop::NowMs());
      Sync();
    });
  }
  loop_.CancelTimer(expiry_);
  expiry_ = 0;
  long long deadline = server_.NextDeadlineMs();
  if (deadline >= 0) {
    long long left = deadline - EventLoop::NowMs();
    expiry_ = loop_.AddTimer(left > 0 ? left / 1000.0 : 0, [this] {
      expiry_ = 0;
      server_.ExpireClients(EventLoop::NowMs());
      Sync();
    });
  }
}

}  // namespace service
