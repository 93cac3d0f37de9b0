// Several accounts at once, one service each (as tovra@NAME runs them): two
// services logged in to two simulated providers side by side, each with its
// own keep-alive port and control socket, and tovra-ctl -i NAME finding an
// instance's socket in its own runtime folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/ServiceRun.h"
#include "tests/SimProcess.h"

namespace {

ProcessResult Ctl(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.program = TOVRA_CTL_BINARY;
  options.args = args;
  options.timeout_ms = WaitMs(30000);
  return RunProcess(options);
}

/// The keep-alive ports the client named in its Login Requests (sim's log).
std::set<std::string> KeepAlivePorts(const std::string& log) {
  std::set<std::string> ports;
  const std::string marker = "keep-alive port ";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    size_t start = at + marker.size();
    size_t end = log.find_first_not_of("0123456789", start);
    ports.insert(log.substr(start, end - start));
  }
  return ports;
}

}  // namespace

TEST(InstancesE2E, TwoAccountsStayLoggedInToTwoProvidersAtOnce) {
  std::vector<std::unique_ptr<SimProcess>> sims;
  std::vector<std::unique_ptr<ServiceRun>> runs;
  for (int i = 0; i < 2; ++i) {
    sims.push_back(std::make_unique<SimProcess>(
        std::vector<std::string>{"--user", std::string("bob:") + kPassword, "--ka-interval", "1"}));
    ASSERT_TRUE(sims.back()->ready());
    runs.push_back(std::make_unique<ServiceRun>());
    runs.back()->Start(*sims.back(),
                       runs.back()->ConfigText(*sims.back(), ServiceRun::kDigital, ""));
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(runs[i]->WaitLog("notice: logged in as bob (Digital)\n")) << runs[i]->log();
  }
  // Both sessions answer their own status server at the same time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(sims[i]->WaitForLog(": digest ok, sequence ok", 2, WaitMs(10000)))
        << sims[i]->Log();
    ProcessResult status = Ctl({"--socket", runs[i]->ControlSocket(), "status"});
    EXPECT_EQ(status.exit_status, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("logged-in"), std::string::npos) << status.out;
  }
  EXPECT_NE(runs[0]->ControlSocket(), runs[1]->ControlSocket());
  std::set<std::string> first = KeepAlivePorts(sims[0]->Log());
  std::set<std::string> second = KeepAlivePorts(sims[1]->Log());
  ASSERT_EQ(first.size(), 1u) << sims[0]->Log();
  ASSERT_EQ(second.size(), 1u) << sims[1]->Log();
  EXPECT_NE(*first.begin(), *second.begin());
  // One stops; the other goes on.
  EXPECT_EQ(Ctl({"--socket", runs[0]->ControlSocket(), "stop"}).exit_status, 0);
  EXPECT_EQ(runs[0]->process().Wait(WaitMs(15000)), 0) << runs[0]->log();
  const int answered = CountOf(sims[1]->Log(), ": digest ok, sequence ok");
  EXPECT_TRUE(sims[1]->WaitForLog(": digest ok, sequence ok", answered + 1, WaitMs(10000)));
  EXPECT_EQ(Ctl({"--socket", runs[1]->ControlSocket(), "status"}).exit_status, 0);
  EXPECT_EQ(runs[1]->Stop(), 0) << runs[1]->log();
}

// tovra-ctl -i NAME asks the service whose runtime folder is
// /run/tovra/NAME, as RuntimeDirectory=tovra/%i makes it.
TEST(InstancesE2E, InstanceNameFindsItsOwnSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder in /run/tovra";
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  const std::string name = "test" + std::to_string(getpid());
  const std::string folder = "/run/tovra/" + name;
  mkdir("/run/tovra", 0755);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
  ServiceRun run;
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, ""), true,
            {{"RUNTIME_DIRECTORY", folder}});
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log();
  ProcessResult status = Ctl({"-i", name, "status"});
  EXPECT_EQ(status.exit_status, 0) << status.err;
  ProcessResult other = Ctl({"--instance", name + "x", "status"});
  EXPECT_EQ(other.exit_status, 3) << other.err;
  EXPECT_NE(other.err.find("/run/tovra/" + name + "x/tovra.sock"), std::string::npos);
  EXPECT_EQ(Ctl({"-i", name, "stop"}).exit_status, 0);
  EXPECT_EQ(run.process().Wait(WaitMs(15000)), 0) << run.log();
  rmdir(folder.c_str());
}
