#ifndef TOVRA_TESTS_SIMPROCESS_H
#define TOVRA_TESTS_SIMPROCESS_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/TovraProcess.h"

/// Types a line into a shell and waits (the waits scaled by TimeScale) until
/// its output holds expected count times.
bool TypeLine(ChildProcess& shell, const std::string& line, const std::string& expected,
              int count = 1);

/// tovra-sim as a child process on ports of its own choosing, read from its
/// ports file. Its log is its standard output.
class SimProcess {
 public:
  /// The domain the simulator and the client's resolv2 share.
  static constexpr const char* kDomain = "sim.test";

  /// within: words that run a program somewhere else (nsenter into a
  /// network namespace, say), put before the simulator's command.
  explicit SimProcess(const std::vector<std::string>& args,
                      const std::vector<std::string>& within = {});
  /// Whether it runs and has told its ports.
  bool ready() const { return !ports_.empty(); }
  /// Port of a server by its name (dns, protocol, login, ...); 0 when none.
  uint16_t Port(const std::string& server) const;
  std::string Log() const { return process_->Output(); }
  bool WaitForLog(const std::string& text, int count = 1, int timeout_ms = 10000) const {
    return process_->WaitFor(text, count, timeout_ms);
  }
  /// ETC (a folder with resolv2) and TOVRA_DNS_PORT for a client.
  std::map<std::string, std::string> ClientEnv() const;
  ChildProcess& process() { return *process_; }
  /// SIGTERM, then the exit status.
  int Stop();

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::map<std::string, uint16_t> ports_;
};

#endif
