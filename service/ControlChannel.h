#ifndef TOVRA_SERVICE_CONTROLCHANNEL_H
#define TOVRA_SERVICE_CONTROLCHANNEL_H

#include <map>
#include <string>

#include "service/ControlServer.h"
#include "service/EventLoop.h"
#include "service/ServiceState.h"

namespace service {

class Service;

/// The status document of a snapshot, one JSON object: state, family, user,
/// since, session_seconds, last_keepalive_seconds_ago, keepalives {sent,
/// received}, relogins, last_error {code, message}, next_retry_seconds,
/// server {ROOT: address}, version. now is the wall clock in seconds. Never
/// a password, nonce or digest: the snapshot holds none.
std::string StatusJson(const ServiceSnapshot& snapshot, long long now);

/// The service's control socket on its event loop: each request is carried
/// out through the service's Request operations, and each descriptor is
/// watched only for what the server waits for.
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
  /// Brings the loop's watches and the expiry timer in line with the server.
  void Sync();

  Service& service_;
  EventLoop& loop_;
  ControlServer server_;
  std::map<int, short> watched_;  // descriptor -> events asked of the loop
  EventLoop::TimerId expiry_ = 0;
};

}  // namespace service

#endif
