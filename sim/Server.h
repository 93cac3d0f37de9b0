#ifndef TOVRA_SIM_SERVER_H
#define TOVRA_SIM_SERVER_H

#include <cstdint>
#include <string>

namespace sim {

/// One server of the simulated provider: opened on its port first, then run
/// on a thread of its own until the stop flag is set.
class Server {
 public:
  virtual ~Server() = default;
  /// Short name for the log and the ports file (dns, login, ...).
  virtual const char* Name() const = 0;
  /// Binds 127.0.0.1 and port (0: any free one); false with *error set.
  virtual bool Open(uint16_t port, std::string* error) = 0;
  /// The port it got.
  virtual uint16_t Port() const = 0;
  virtual void Run() = 0;
};

}  // namespace sim

#endif
