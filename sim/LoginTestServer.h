#ifndef TOVRA_SIM_LOGINTESTSERVER_H
#define TOVRA_SIM_LOGINTESTSERVER_H

#include "platform/Socket.h"
#include "sim/Provider.h"
#include "sim/Server.h"

namespace sim {

/// The login-test host (TCP): it accepts connections only while a user is
/// logged in, which is what the client's status command probes. The port
/// stays bound all along; it only listens during a session.
class LoginTestServer : public Server {
 public:
  explicit LoginTestServer(Provider& provider) : provider_(provider) {}
  const char* Name() const override { return "logintest"; }
  bool Open(uint16_t port, std::string* error) override;
  uint16_t Port() const override { return port_; }
  void Run() override;

 private:
  Provider& provider_;
  platform::Socket socket_;
  uint16_t port_ = 0;
  bool listening_ = false;
};

}  // namespace sim

#endif
