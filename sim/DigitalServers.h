#ifndef TOVRA_SIM_DIGITALSERVERS_H
#define TOVRA_SIM_DIGITALSERVERS_H

#include <mutex>

#include "platform/Socket.h"
#include "sim/Provider.h"
#include "sim/Server.h"

namespace sim {

class DigitalStatusServer;

/// What the four Digital servers know of each other: the ports they tell the
/// client about, and the status server that starts the keep-alives.
struct DigitalSite {
  explicit DigitalSite(Provider& p) : provider(p) {}
  Provider& provider;
  uint16_t login_port = 0;
  uint16_t logout_port = 0;
  uint16_t status_port = 0;
  DigitalStatusServer* status = nullptr;
};

/// The protocol server (TCP): answers a Protocol Request with the login
/// server's host name and port.
class DigitalProtocolServer : public Server {
 public:
  explicit DigitalProtocolServer(DigitalSite& site) : site_(site) {}
  const char* Name() const override { return "protocol"; }
  bool Open(uint16_t port, std::string* error) override;
  uint16_t Port() const override;
  void Run() override;

 private:
  void Serve(platform::Socket& connection, const platform::Endpoint& peer);
  DigitalSite& site_;
  platform::Socket listener_;
};

/// The login or the logout server (TCP): the challenge-response dialogue
/// with a fresh nonce, checking the client's digest.
class DigitalAuthServer : public Server {
 public:
  DigitalAuthServer(DigitalSite& site, bool logout) : site_(site), logout_(logout) {}
  const char* Name() const override { return logout_ ? "logout" : "login"; }
  bool Open(uint16_t port, std::string* error) override;
  uint16_t Port() const override;
  void Run() override;

 private:
  void Serve(platform::Socket& connection, const platform::Endpoint& peer);
  /// The status of the final response, and the session change it brings.
  int Decide(const std::string& user, const std::string& password, bool digest_ok,
             const platform::Endpoint& peer, uint16_t client_port, const unsigned char* nonce);
  DigitalSite& site_;
  bool logout_;
  platform::Socket listener_;
};

/// The status server (UDP): sends Keep-Alive Requests to the port the client
/// announced and checks each reply's digest and sequence number.
class DigitalStatusServer : public Server {
 public:
  explicit DigitalStatusServer(DigitalSite& site) : site_(site) {}
  const char* Name() const override { return "status"; }
  bool Open(uint16_t port, std::string* error) override;
  uint16_t Port() const override;
  void Run() override;
  /// Sends the first Keep-Alive Request of a new session at once (called by
  /// the login server with the provider's mutex held).
  void SendRequestLocked();

 private:
  void HandleDatagram();
  void SendIfDue();
  DigitalSite& site_;
  platform::Socket socket_;
};

/// The status table's text for a code, for the log.
const char* DigitalStatusText(int status);

}  // namespace sim

#endif
