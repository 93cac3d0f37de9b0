#include "tests/SimProcess.h"

#include <csignal>
#include <cstdlib>
#include <fstream>

bool TypeLine(ChildProcess& shell, const std::string& line, const std::string& expected,
              int count) {
  shell.Send(line + "\n");
  return shell.WaitFor(expected, count, 15000 * TimeScale());
}

SimProcess::SimProcess(const std::vector<std::string>& args,
                       const std::vector<std::string>& within) {
  std::string ports_file = dir_.path() + "/ports";
  std::vector<std::string> argv = {TOVRA_SIM_BINARY, "--domain", kDomain, "--ports-file",
                                   ports_file};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!within.empty()) {
    // The emulator goes before the simulator, not before what runs it.
    PrefixEmulator(argv);
    argv.insert(argv.begin(), within.begin(), within.end());
  }
  process_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{});
  // The file appears, complete, once every server is bound; a simulator
  // that ends first ends the wait.
  auto read_ports = [&](const std::string&, const std::string&) {
    std::ifstream in(ports_file);
    for (std::string line; std::getline(in, line);) {
      size_t equals = line.find("_PORT=");
      if (equals == std::string::npos) continue;
      std::string name = line.substr(0, equals);
      for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      ports_[name] = static_cast<uint16_t>(atoi(line.c_str() + equals + 6));
    }
    return !ports_.empty();
  };
  process_->WaitUntil(read_ports, 5000 * TimeScale());
}

uint16_t SimProcess::Port(const std::string& server) const {
  auto found = ports_.find(server);
  return found == ports_.end() ? 0 : found->second;
}

std::map<std::string, std::string> SimProcess::ClientEnv() const {
  // Written anew on each call, with the same content.
  dir_.Write("resolv2", std::string("domain ") + kDomain + "\nnameserver 127.0.0.1\n");
  return {{"ETC", dir_.path()}, {"TOVRA_DNS_PORT", std::to_string(Port("dns"))}};
}

int SimProcess::Stop() {
  process_->Signal(SIGTERM);
  return process_->Wait(5000);
}
