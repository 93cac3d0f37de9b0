/*
 * Mirrors the provider's session state in one TCP socket. Run compares ProbeAccepts() with
 * listening_ under the provider's mutex, switches the socket when they differ, publishes the
 * result in login_test_open and wakes the waiters. The lock is released before the wait in Accept,
 * so other servers can change the session meanwhile.
 */
#include "sim/LoginTestServer.h"

#include <chrono>
#include <thread>

#include "sim/SimLog.h"
#include "sim/SimNet.h"

namespace sim {

bool LoginTestServer::Open(uint16_t port, std::string* error) {
  if (!OpenTcp(&socket_, Name(), port, error, false)) return false;
  // The bound port is kept because Run binds the replacement socket to this same number when a
  // session ends.
  port_ = BoundPort(socket_);
  return true;
}

void LoginTestServer::Run() {
  while (!Stopping()) {
    {
      std::unique_lock<std::mutex> held(provider_.mutex);
      bool active = provider_.ProbeAccepts();
      if (active && !listening_) {
        listening_ = socket_.Listen();
        if (listening_) Log(Name(), "   listening on port %u: a user is logged in", port_);
      } else if (!active && listening_) {
        // A socket cannot stop listening: bind a fresh one to the same port.
        std::string error;
        listening_ = false;
        if (!OpenTcp(&socket_, Name(), port_, &error, false)) Log(Name(), "   %s", error.c_str());
        else Log(Name(), "   port %u closed: no user is logged in", port_);
      }
      provider_.login_test_open = listening_;
      provider_.changed.notify_all();
      if (!listening_) {
        provider_.changed.wait_for(held, std::chrono::milliseconds(kTickMs));
        continue;
      }
    }
    platform::Endpoint peer;
    platform::Socket probe = socket_.Accept(kTickMs, &peer);
    if (probe.IsOpen()) {
      Log(Name(), "<- probe from %s: accepted, a user is logged in", EndpointText(peer).c_str());
    }
  }
}

}  // namespace sim
