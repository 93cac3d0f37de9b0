#ifndef TOVRA_SIM_TOSHIBASERVERS_H
#define TOVRA_SIM_TOSHIBASERVERS_H

#include <string>
#include <vector>

#include "platform/Socket.h"
#include "sim/Provider.h"
#include "sim/Server.h"

namespace sim {

/// The Toshiba login server (TCP): login request, client version and login
/// completion, each answered with its comma-separated reply.
class ToshibaLoginServer : public Server {
 public:
  explicit ToshibaLoginServer(Provider& provider) : provider_(provider) {}
  const char* Name() const override { return "login"; }
  bool Open(uint16_t port, std::string* error) override;
  uint16_t Port() const override;
  void Run() override;

 private:
  void Serve(platform::Socket& connection, const platform::Endpoint& peer);
  Provider& provider_;
  platform::Socket listener_;
};

/// The Toshiba logout and keep-alive server (UDP, one port for both).
class ToshibaUdpServer : public Server {
 public:
  explicit ToshibaUdpServer(Provider& provider) : provider_(provider) {}
  const char* Name() const override { return "udp"; }
  bool Open(uint16_t port, std::string* error) override;
  uint16_t Port() const override;
  void Run() override;

 private:
  void HandleDatagram();
  Provider& provider_;
  platform::Socket socket_;
};

/// A Toshiba message split at its commas; the text after the last comma
/// (normally empty) is dropped. Each field keeps its padding.
std::vector<std::string> SplitToshibaFields(const std::string& message);
/// A padded field without its trailing blanks.
std::string TrimPadding(const std::string& field);

}  // namespace sim

#endif
