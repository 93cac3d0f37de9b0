#ifndef TOVRA_TESTS_SIMPROCESS_H
#define TOVRA_TESTS_SIMPROCESS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "tests/TovraProcess.h"

/// A child process with pipes whose output a thread collects as it comes, so
/// that a test can wait for a line, type the next command, and so on.
class ChildProcess {
 public:
  /// argv[0] is the program; env entries are set (an empty value unsets).
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env);
  /// Kills the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void Send(const std::string& text);
  void CloseInput();
  void Signal(int signal);
  std::string Output() const;
  std::string Errors() const;
  /// Waits until standard output holds text at least count times.
  bool WaitFor(const std::string& text, int count = 1, int timeout_ms = 10000) const;
  /// The same for standard error.
  bool WaitForErrors(const std::string& text, int count = 1, int timeout_ms = 10000) const;
  /// Waits for the end: the exit status 0..255, or -1 when it had to be killed.
  int Wait(int timeout_ms = 10000);

 private:
  void Collect(int out_fd, int err_fd);
  pid_t pid_ = -1;
  int input_ = -1;
  int status_ = -2;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool finished_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

/// The command that runs the built tovra: $TOVRA_WRAPPER (e.g. valgrind)
/// followed by the binary (under $TOVRA_EMULATOR in a cross build).
std::vector<std::string> TovraCommand();
/// How much longer waits may be under a wrapper or an emulator:
/// TOVRA_TIMEOUT_SCALE, or 5 whenever TOVRA_WRAPPER or TOVRA_EMULATOR is set, else 1.
int TimeScale();

/// Types a line into a shell and waits (the waits scaled by TimeScale) until
/// its output holds expected count times.
bool TypeLine(ChildProcess& shell, const std::string& line, const std::string& expected,
              int count = 1);

/// How often text occurs in haystack.
int CountOf(const std::string& haystack, const std::string& text);

/// tovra-sim as a child process on ports of its own choosing, read from its
/// ports file. Its log is its standard output.
class SimProcess {
 public:
  /// The domain the simulator and the client's resolv2 share.
  static constexpr const char* kDomain = "sim.test";

  explicit SimProcess(const std::vector<std::string>& args);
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
