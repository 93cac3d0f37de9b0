/*
 * Runs the service as a child process against a simulated peer and watches what it reports.
 * ConfigText turns the simulator's ports into settings, Start writes them to a file in dir_,
 * builds the command line and environment and creates process_, WaitLog follows the child's error
 * output, and Stop ends it. Start must come before WaitLog and Stop, which both use process_.
 */
#include "tests/ServiceRun.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>

int WaitMs(int ms) { return ms * TimeScale(); }

std::string Hex(const std::string& text, bool upper) {
  std::string out;
  char byte[3];
  // Unsigned, so a byte such as 0xC3 prints as C3 and is not sign-extended into a longer number
  // cut short by the three-char buffer.
  for (unsigned char c : text) {
    snprintf(byte, sizeof byte, upper ? "%02X" : "%02x", c);
    out += byte;
  }
  return out;
}

void ExpectNoPassword(const std::string& where, const std::string& text) {
  EXPECT_EQ(text.find(kPassword), std::string::npos) << where << ": " << text;
  EXPECT_EQ(text.find(Hex(kPassword, true)), std::string::npos) << where;
  EXPECT_EQ(text.find(Hex(kPassword, false)), std::string::npos) << where;
}

std::string ServiceRun::ConfigText(const SimProcess& sim, Family family,
                                   const std::string& extra) const {
  std::string text = "# written by the test\nUsername = bob\n";
  if (family == kDigital) {
    text += "ProtocolPort = " + std::to_string(sim.Port("protocol")) + "\n";
  } else {
    // One simulator port serves logout, keep-alive and the local test port.
    std::string udp = std::to_string(sim.Port("udp"));
    text += "LoginPort = " + std::to_string(sim.Port("login")) + "\nLogoutPort = " + udp +
            "\nKeepAlivePort = " + udp + "\nTestLocalAddress = 127.0.0.1\nTestLocalPort = " + udp +
            "\nLocalPort = 0\nKeepAliveInterval = 1\n";
  }
  text += "TestLoginPort = " + std::to_string(sim.Port("logintest")) +
          "\nServerTimeout = 2\nRetryMin = 1\nRetryMax = 1\nHoldOff = 1\n"
          "ProbeInterval = 0\n";
  return text + extra;
}

std::string ServiceRun::WritePassword(mode_t mode) const {
  std::string path = dir_.Write("pw", std::string(kPassword) + "\n");
  // An explicit chmod gives exactly the mode asked for, whatever the umask.
  chmod(path.c_str(), mode);
  return path;
}

void ServiceRun::Start(const SimProcess& sim, const std::string& config, bool with_password_file,
                       const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& args) {
  std::string text = config;
  // A config that mentions PasswordFile keeps its own; otherwise the line is appended, so the
  // config must end in a newline.
  if (with_password_file && config.find("PasswordFile") == std::string::npos) {
    text += "PasswordFile = " + WritePassword() + "\n";
  }
  config_ = dir_.Write("tovra.conf", text);
  std::vector<std::string> argv = TovraCommand();
  argv.insert(argv.end(), {"--service", "--config", config_});
  argv.insert(argv.end(), args.begin(), args.end());
  // Inserted last but at the front, so within_ becomes the command that is run, with the service's
  // command line as its arguments.
  argv.insert(argv.begin(), within_.begin(), within_.end());
  std::map<std::string, std::string> all = sim.ClientEnv();
  for (const auto& [name, value] : env) all[name] = value;
  if (all.find("CREDENTIALS_DIRECTORY") == all.end()) all["CREDENTIALS_DIRECTORY"] = "";
  if (all.find("NOTIFY_SOCKET") == all.end()) all["NOTIFY_SOCKET"] = "";
  // Set without a check, so unlike the variables around it, a caller's value is replaced.
  all["JOURNAL_STREAM"] = "";
  // Each run's control socket in its own private folder: runs side by side
  // never meet at the default path.
  if (all.find("RUNTIME_DIRECTORY") == all.end()) all["RUNTIME_DIRECTORY"] = dir_.path();
  process_ = std::make_unique<ChildProcess>(argv, all);
}

bool ServiceRun::WaitLog(const std::string& text, int count, int ms) {
  return process_->WaitForErrors(text, count, WaitMs(ms));
}

int ServiceRun::Stop() {
  process_->Signal(SIGTERM);
  return process_->Wait(WaitMs(15000));
}
