// tovra-sim: a whole provider on loopback for the tovra client. One thread
// per server; SIGINT and SIGTERM stop them all.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/DigitalServers.h"
#include "sim/LoginTestServer.h"
#include "sim/NameServer.h"
#include "sim/Provider.h"
#include "sim/PtyRelay.h"
#include "sim/SimLog.h"
#include "sim/SimNet.h"
#include "sim/SimOptions.h"
#include "sim/ToshibaServers.h"

namespace {

void OnStopSignal(int) { sim::RequestStop(); }

// Set by SIGUSR1 and SIGHUP, acted on by the main loop.
std::atomic<bool> forget_requested{false};
std::atomic<bool> restart_requested{false};
// The handlers only set a flag: locking a mutex or writing the log is not allowed inside a signal
// handler.
void OnForgetSignal(int) { forget_requested.store(true); }
void OnRestartSignal(int) { restart_requested.store(true); }

/// NAME_PORT=N lines, written whole under a temporary name and then renamed,
/// so that a reader never sees half a file.
bool WritePortsFile(const std::string& path,
                    const std::vector<std::unique_ptr<sim::Server>>& servers) {
  std::string temporary = path + ".tmp";
  FILE* out = fopen(temporary.c_str(), "w");
  if (out == nullptr) return false;
  for (const auto& server : servers) {
    std::string name = server->Name();
    // toupper is undefined for negative values, hence the unsigned char. "login" becomes
    // LOGIN_PORT.
    for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    fprintf(out, "%s_PORT=%u\n", name.c_str(), server->Port());
  }
  // Buffered output may fail only when it is flushed here; then nothing is renamed and an earlier
  // file keeps its content.
  bool ok = fclose(out) == 0;
  return ok && rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--relay") == 0) return sim::RunRelay(argc - 2, argv + 2);

  sim::Options options;
  std::string error;
  int parsed = sim::ParseOptions(argc - 1, argv + 1, &options, &error);
  if (parsed == 1) {
    fputs(sim::kUsage, stdout);
    return 0;
  }
  if (parsed == 2) {
    printf("tovra-sim %s\n", TOVRA_VERSION);
    return 0;
  }
  if (parsed < 0) {
    fprintf(stderr, "tovra-sim: %s\nTry 'tovra-sim --help' for more information.\n", error.c_str());
    return 2;
  }
  sim::SetServerAddress(options.address);

  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = OnForgetSignal;
  sigaction(SIGUSR1, &action, nullptr);
  action.sa_handler = OnRestartSignal;
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  sim::Provider provider(options);
  sim::DigitalSite site(provider);
  std::vector<std::unique_ptr<sim::Server>> servers;
  servers.push_back(std::make_unique<sim::NameServer>(provider));
  switch (options.family) {
    case sim::Family::kDigital: {
      servers.push_back(std::make_unique<sim::DigitalProtocolServer>(site));
      servers.push_back(std::make_unique<sim::DigitalAuthServer>(site, false));
      servers.push_back(std::make_unique<sim::DigitalAuthServer>(site, true));
      auto status = std::make_unique<sim::DigitalStatusServer>(site);
      site.status = status.get();
      servers.push_back(std::move(status));
      break;
    }
    case sim::Family::kToshiba:
      servers.push_back(std::make_unique<sim::ToshibaLoginServer>(provider));
      servers.push_back(std::make_unique<sim::ToshibaUdpServer>(provider));
      break;
    case sim::Family::kHP:
    case sim::Family::kNone: break;
  }
  if (options.family != sim::Family::kNone) {
    servers.push_back(std::make_unique<sim::LoginTestServer>(provider));
    provider.has_login_test = true;
  }

  std::string ports;
  for (const auto& server : servers) {
    auto wanted = options.ports.find(server->Name());
    if (!server->Open(wanted == options.ports.end() ? 0 : wanted->second, &error)) {
      fprintf(stderr, "tovra-sim: %s\n", error.c_str());
      return 1;
    }
    std::string name = server->Name();
    if (name == "login") site.login_port = server->Port();
    if (name == "logout") site.logout_port = server->Port();
    if (name == "status") site.status_port = server->Port();
    ports += (ports.empty() ? "" : ", ") + name + " " + std::to_string(server->Port());
  }
  std::string users;
  for (const sim::Account& account : options.accounts) {
    users += (users.empty() ? "" : ", ") + sim::Printable(account.user);
  }
  sim::Log("sim", "%s provider on %s (domain %s): %s; accounts: %s",
           sim::FamilyName(options.family), platform::FormatIPv4(sim::ServerAddress()).c_str(),
           sim::Printable(options.domain).c_str(), ports.c_str(),
           users.empty() ? "none" : users.c_str());
  if (!options.ports_file.empty() && !WritePortsFile(options.ports_file, servers)) {
    fprintf(stderr, "tovra-sim: cannot write %s: %s\n", options.ports_file.c_str(),
            strerror(errno));
    return 1;
  }

  std::vector<std::thread> threads;
  threads.reserve(servers.size());
  for (const auto& server : servers) threads.emplace_back([&server] { server->Run(); });
  while (!sim::Stopping()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sim::kTickMs));
    bool restart = restart_requested.exchange(false);
    bool forget = forget_requested.exchange(false);
    if (!restart && !forget) continue;
    if (restart) {
      provider.GoDown(options.restart_down_ms);
      sim::Log("sim", "restarting: down for %d ms", options.restart_down_ms);
    } else {
      sim::Log("sim", "forgetting every session");
    }
    std::unique_lock<std::mutex> held(provider.mutex);
    provider.ForgetSessions(held);
  }
  for (std::thread& thread : threads) thread.join();
  sim::Log("sim", "stopped");
  return 0;
}
