// Two accounts on two WAN ports: each service with Device set reaches, by
// its own device, the provider only that device leads to; without Device
// the session leaves by the default route.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/ServiceRun.h"
#include "tests/SimProcess.h"

namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kNsenter = "/usr/bin/nsenter";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
// Both providers answer on this one address, as one provider's name does
// behind two lines: only the device decides which of them a session meets.
constexpr const char* kProviderAddress = "198.18.0.1";

/// A network namespace of the test's own, held by a process that reads its
/// standard input: the pipe closes with the test, however it ends, and the
/// namespace goes with its last process.
class Namespace {
 public:
  Namespace() : holder_({kUnshare, "-n", "/bin/sh", "-c", "echo ready; exec cat >/dev/null"}, {}) {
    ready_ = holder_.WaitFor("ready\n", 1, WaitMs(10000));
  }
  bool ready() const { return ready_; }
  std::string pid() const { return std::to_string(holder_.pid()); }
  /// Words that run a program in the namespace; it is killed when the test
  /// process ends, as the holder is.
  std::vector<std::string> Within() const {
    return {kSetpriv, "--pdeathsig", "KILL", kNsenter, "--net=/proc/" + pid() + "/ns/net", "--"};
  }
  /// Runs shell lines in the namespace: "" when they all succeeded, else
  /// what they said.
  std::string Run(const std::vector<std::string>& lines) const {
    std::string script = "set -e\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n";
    for (const std::string& line : lines) script += line + "\n";
    ProcessOptions o;
    o.program = kNsenter;
    o.args = {"--net=/proc/" + pid() + "/ns/net", "/bin/sh", "-c", script};
    o.timeout_ms = WaitMs(20000);
    ProcessResult r = RunProcess(o);
    return r.exit_status == 0 ? "" : "exit " + std::to_string(r.exit_status) + ": " + r.err;
  }

 private:
  ChildProcess holder_;
  bool ready_ = false;
};

/// One account: the provider it belongs to, the device its config names
/// ("" none), and the address its provider should see it from.
struct Account {
  const char* user;
  int provider;
  std::string device;
  const char* seen_from;
};

class DeviceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access(kUnshare, X_OK) != 0 || access(kNsenter, X_OK) != 0 ||
        access(kSetpriv, X_OK) != 0) {
      GTEST_SKIP() << "network namespaces need root, unshare, nsenter and setpriv";
    }
    ASSERT_TRUE(client_.ready() && provider_[0].ready() && provider_[1].ready());
    // The client's WAN ports: 10.77.N.1 on its side, 10.77.N.2 the
    // provider's; a third device without an address. The names live in
    // namespaces of this run alone, the pid makes them plain in a trace.
    const std::string tag = std::to_string(getpid());
    for (int i = 0; i < 3; ++i) wan_[i] = "w" + tag + "-" + std::to_string(i + 1);
    for (int i = 0; i < 2; ++i) {
      const std::string net = "10.77." + std::to_string(i + 1);
      ASSERT_EQ(client_.Run({"ip link add " + wan_[i] + " type veth peer name lan netns " +
                             provider_[i].pid()}),
                "");
      ASSERT_EQ(provider_[i].Run({"ip link set lo up",
                                  "ip addr add " + std::string(kProviderAddress) + "/32 dev lo",
                                  "ip addr add " + net + ".2/24 dev lan", "ip link set lan up"}),
                "");
      ASSERT_EQ(client_.Run({"ip addr add " + net + ".1/24 dev " + wan_[i],
                             "ip link set " + wan_[i] + " up"}),
                "");
    }
    // A reply by the second port must not be taken for a spoof: the route
    // back to the provider's address is the default one, by the first.
    ASSERT_EQ(client_.Run({"ip link set lo up", "ip route add default via 10.77.1.2",
                           "ip link add " + wan_[2] + " type veth peer name " + wan_[2] + "p",
                           "ip link set " + wan_[2] + " up",
                           "for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 >$f; done"}),
              "");
    const std::vector<std::string> users[2] = {{"bob", "carl"}, {"ann"}};
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> args = {"--address", kProviderAddress, "--ka-interval", "1"};
      // The second provider's logins take a second: time for a device to
      // lose its address while one waits.
      if (i == 1) args.insert(args.end(), {"--login-delay", "1"});
      for (const std::string& user : users[i]) {
        args.insert(args.end(), {"--user", user + ":" + kPassword});
      }
      sim_[i] = std::make_unique<SimProcess>(args, provider_[i].Within());
      ASSERT_TRUE(sim_[i]->ready()) << sim_[i]->Log();
    }
  }

  /// Starts the account's service in the client's namespace, pointed at its
  /// provider's servers and name server.
  void Start(ServiceRun& run, const Account& account) {
    const SimProcess& sim = *sim_[account.provider];
    std::string config = run.ConfigText(sim, ServiceRun::kDigital, "");
    config.replace(config.find("Username = bob"), 14, std::string("Username = ") + account.user);
    if (!account.device.empty()) config += "Device = " + account.device + "\n";
    run.dir().Write("resolv2", std::string("domain ") + SimProcess::kDomain + "\nnameserver " +
                                   kProviderAddress + "\n");
    run.RunWithin(client_.Within());
    run.Start(sim, config, true,
              {{"ETC", run.dir().path()}, {"TOVRA_DNS_PORT", std::to_string(sim.Port("dns"))}});
  }

  Namespace client_;
  Namespace provider_[2];
  std::string wan_[3];
  std::unique_ptr<SimProcess> sim_[2];
};

// Two services side by side, each bound to its port: each provider sees its
// account, log-in, keep-alives and log-off, from that port's address alone.
TEST_F(DeviceE2E, EachAccountLeavesByItsOwnDevice) {
  const Account accounts[] = {
      {"bob", 0, wan_[0], "10.77.1.1"},
      {"ann", 1, wan_[1], "10.77.2.1"},
  };
  ServiceRun runs[2];
  for (int i = 0; i < 2; ++i) Start(runs[i], accounts[i]);
  for (int i = 0; i < 2; ++i) {
    const Account& a = accounts[i];
    SimProcess& sim = *sim_[a.provider];
    const std::string from = std::string(" from ") + a.seen_from + ":";
    ASSERT_TRUE(runs[i].WaitLog(std::string("logged in as ") + a.user)) << runs[i].log();
    EXPECT_TRUE(sim.WaitForLog("Login Request" + from, 1, WaitMs(10000))) << sim.Log();
    EXPECT_TRUE(sim.WaitForLog("Keep-Alive Reply sequence 1" + from, 1, WaitMs(10000)))
        << sim.Log();
    EXPECT_NE(sim.Log().find("Protocol Request" + from), std::string::npos) << sim.Log();
    EXPECT_NE(runs[i].log().find("every socket is bound to device " + a.device), std::string::npos);
  }
  for (int i = 0; i < 2; ++i) {
    const Account& a = accounts[i];
    EXPECT_EQ(runs[i].Stop(), 0) << runs[i].log();
    SimProcess& sim = *sim_[a.provider];
    EXPECT_TRUE(
        sim.WaitForLog(std::string("Logout Request from ") + a.seen_from + ":", 1, WaitMs(10000)))
        << sim.Log();
    // Nothing of the other account reached this provider.
    const std::string other = accounts[1 - i].seen_from;
    EXPECT_EQ(sim.Log().find(" from " + other), std::string::npos) << sim.Log();
  }
}

// Without Device the session leaves by the default route, as before the key.
TEST_F(DeviceE2E, WithoutDeviceTheDefaultRouteIsTaken) {
  ServiceRun run;
  Start(run, {"carl", 0, "", "10.77.1.1"});
  ASSERT_TRUE(run.WaitLog("logged in as carl")) << run.log();
  EXPECT_TRUE(sim_[0]->WaitForLog("Login Request from 10.77.1.1:", 1, WaitMs(10000)))
      << sim_[0]->Log();
  EXPECT_EQ(run.log().find("bound to device"), std::string::npos) << run.log();
  EXPECT_EQ(run.Stop(), 0) << run.log();
}

// The one-shot steps and the shell read the same key: --login and --logout
// go by the device, and so does the shell's detection (the second
// provider's name server is reached by its device alone); a device not
// there is a local fault, told before anything is sent.
TEST_F(DeviceE2E, OneShotStepsAndTheShellLeaveByTheDeviceToo) {
  ServiceRun files;  // its folder and config text; no service runs
  const SimProcess& sim = *sim_[1];
  std::string config = files.ConfigText(sim, ServiceRun::kDigital, "");
  config.replace(config.find("Username = bob"), 14, "Username = ann");
  // A logout alone has no Protocol Response to learn the logout server's port from.
  config += "LogoutPort = " + std::to_string(sim.Port("logout")) +
            "\nPasswordFile = " + files.WritePassword() + "\n";
  files.dir().Write("resolv2", std::string("domain ") + SimProcess::kDomain + "\nnameserver " +
                                   kProviderAddress + "\n");
  auto step = [&](const std::string& device, const char* mode) {
    const std::string path = files.dir().Write("once.conf", config + "Device = " + device + "\n");
    ProcessOptions o;
    std::vector<std::string> words = client_.Within();
    for (const std::string& word : TovraCommand()) words.push_back(word);
    o.program = words[0];
    o.args.assign(words.begin() + 1, words.end());
    // The shell takes the file as its presets (--config alone).
    if (std::string(mode) != "--config") o.args.push_back(mode);
    o.args.insert(o.args.end(), {"--config", path});
    o.input = "abort\n";
    o.env = {{"ETC", files.dir().path()},
             {"TOVRA_DNS_PORT", std::to_string(sim.Port("dns"))},
             {"CREDENTIALS_DIRECTORY", ""}};
    o.timeout_ms = WaitMs(30000);
    return RunProcess(o);
  };
  ProcessResult login = step(wan_[1], "--login");
  EXPECT_EQ(login.exit_status, 0) << login.err;
  EXPECT_TRUE(sim_[1]->WaitForLog("Login Request from 10.77.2.1:", 1, WaitMs(10000)))
      << sim_[1]->Log();
  ProcessResult logout = step(wan_[1], "--logout");
  EXPECT_EQ(logout.exit_status, 0) << logout.err;
  EXPECT_TRUE(sim_[1]->WaitForLog("Logout Request from 10.77.2.1:", 1, WaitMs(10000)))
      << sim_[1]->Log();
  ProcessResult shell = step(wan_[1], "--config");
  EXPECT_EQ(shell.out.rfind("This is a Digital system\n", 0), 0u) << shell.out << shell.err;
  ProcessResult gone = step(wan_[2], "--status");
  EXPECT_EQ(gone.exit_status, 5);
  EXPECT_EQ(gone.err, "tovra: device " + wan_[2] + " has no IPv4 address\n");
  EXPECT_EQ(sim_[0]->Log().find("Request from"), std::string::npos) << sim_[0]->Log();
}

// A device that loses its address during a login fails the attempt as a
// device fault, not as the dialogue's: it is waited for, and once it has its
// address back the next attempt logs in.
TEST_F(DeviceE2E, ADeviceThatLosesItsAddressIsWaitedFor) {
  ServiceRun run;
  Start(run, {"ann", 1, wan_[1], "10.77.2.1"});
  ASSERT_TRUE(sim_[1]->WaitForLog("delayed: answering in", 1, WaitMs(10000))) << sim_[1]->Log();
  ASSERT_EQ(client_.Run({"ip addr flush dev " + wan_[1]}), "");
  EXPECT_TRUE(run.WaitLog("device " + wan_[1] + " has no IPv4 address; logging in again in"))
      << run.log();
  EXPECT_EQ(run.log().find("logged in as"), std::string::npos) << run.log();
  EXPECT_EQ(run.log().find("login failed"), std::string::npos) << run.log();
  ASSERT_EQ(client_.Run({"ip addr add 10.77.2.1/24 dev " + wan_[1]}), "");
  EXPECT_TRUE(run.WaitLog("logged in as ann")) << run.log();
  EXPECT_EQ(run.Stop(), 0) << run.log();
}

// A device that is gone or has no address yet is waited for, paced as a
// failed login, the device named; nothing leaves by another route meanwhile.
TEST_F(DeviceE2E, AMissingOrAddresslessDeviceIsRetried) {
  const struct {
    std::string device;
    std::string fault;
  } cases[] = {
      {wan_[2], "device " + wan_[2] + " has no IPv4 address; logging in again in"},
      {"w" + std::to_string(getpid()) + "-9",
       "device w" + std::to_string(getpid()) + "-9 does not exist; logging in again in"},
  };
  for (const auto& c : cases) {
    ServiceRun run;
    Start(run, {"bob", 0, c.device, ""});
    EXPECT_TRUE(run.WaitLog(c.fault, 2)) << run.log();
    EXPECT_EQ(run.Stop(), 0) << run.log();
  }
  EXPECT_EQ(sim_[0]->Log().find("Request from"), std::string::npos) << sim_[0]->Log();
}

}  // namespace
