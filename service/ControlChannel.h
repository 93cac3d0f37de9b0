#ifndef TOVRA_SERVICE_CONTROLCHANNEL_H
#define TOVRA_SERVICE_CONTROLCHANNEL_H

#include <functional>
#include <string>

#include "service/ControlServer.h"
#include "service/EventLoop.h"
#include "service/Service.h"
#include "service/ServiceState.h"

namespace service {

class Service;

/// The status document of a snapshot, one JSON object: state, family, user,
/// since, session_seconds, last_keepalive_seconds_ago, keepalives {sent,
/// received}, relogins, last_error {code, message}, next_retry_seconds,
/// server {ROOT: address}, version. Never a password, nonce or digest: the
/// snapshot holds none.
/// With an event (a watch's document): "request" is "watch" and "event" the
/// state entered, or "dropped" before the retrying after a drop.
std::string StatusJson(const ServiceSnapshot& snapshot, const char* event = nullptr);

/// The service's control socket on its event loop: each request is carried
/// out through the service's Request operations; a logout or a stop is
/// answered when its step has ended.
class ControlChannel {
 public:
  ControlChannel(Service& service, EventLoop& loop);
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  /// Listens on path (see ControlServer::Open).
  bool Open(const std::string& path, std::string* error);

 private:
  std::string Handle(ControlCommand command);
  /// Makes a request whose answer may come when its step ends, and returns
  /// the reply now, or "" with the reply deferred.
  std::string Later(const std::function<void(Service::Answer)>& request, ControlCommand command);

  /// A change of the service's state, pushed to the watchers.
  void OnChange(const ServiceSnapshot& snapshot);

  Service& service_;
  ControlServer server_;
  State last_state_ = State::kLoggingIn;
  bool last_offline_ = false;
};

}  // namespace service

#endif
