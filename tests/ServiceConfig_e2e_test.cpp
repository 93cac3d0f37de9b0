// The config's own resolver settings (Domain, NameServer) in every mode, the
// faults that stop the service at its start, warnings about names tovra does
// not know, and tovra --check-config.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "tests/FakeNameServer.h"
#include "tests/ServiceRun.h"
#include "tests/SimProcess.h"

namespace {

/// The config's resolver keys for the simulator's name server.
std::string ResolverKeys(const SimProcess& sim) {
  return std::string("Domain = ") + SimProcess::kDomain +
         "\nNameServer = 127.0.0.1:" + std::to_string(sim.Port("dns")) + "\n";
}

/// No resolv2 anywhere the environment points: ETC and TOVRA_DNS_PORT unset.
const std::map<std::string, std::string> kNoResolverEnv = {{"ETC", ""}, {"TOVRA_DNS_PORT", ""}};

ProcessResult Tovra(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& input = "") {
  ProcessOptions options;
  options.args = args;
  options.env = env;
  options.env["CREDENTIALS_DIRECTORY"] = "";
  options.input = input;
  options.timeout_ms = WaitMs(30000);
  return RunProcess(options);
}

/// Whether the installed service's resolver file is on this machine: the
/// tests of its absence then say nothing.
bool SystemResolverFileExists() { return access("/etc/tovra/resolv2", F_OK) == 0; }

}  // namespace

// With Domain and NameServer (its port as the tests give it) neither ETC nor
// TOVRA_DNS_PORT is needed: the service logs in, the one-shot steps log in
// and probe, and the shell with --config detects the family.
TEST(ServiceConfigE2E, DomainAndNameServerStandInForResolv2InEveryMode) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, ResolverKeys(sim)), true,
            kNoResolverEnv);
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log() << sim.Log();
  EXPECT_NE(run.log().find("info: resolver settings from Domain and NameServer of " +
                           run.config_path() + "\n"),
            std::string::npos)
      << run.log();
  EXPECT_EQ(run.Stop(), 0) << run.log();

  ServiceRun step;
  // The logout port a Login Response names is known only to the run that logged in.
  std::string config =
      step.ConfigText(
          sim, ServiceRun::kDigital,
          ResolverKeys(sim) + "LogoutPort = " + std::to_string(sim.Port("logout")) + "\n") +
      "PasswordFile = " + step.WritePassword() + "\n";
  std::string path = step.dir().Write("tovra.conf", config);
  ProcessResult login = Tovra({"--login", "--config", path}, kNoResolverEnv);
  EXPECT_EQ(login.exit_status, 0) << login.err;
  ProcessResult status = Tovra({"--status", "--config", path}, kNoResolverEnv);
  EXPECT_EQ(status.exit_status, 0) << status.err;
  ProcessResult logout = Tovra({"--logout", "--config", path}, kNoResolverEnv);
  EXPECT_EQ(logout.exit_status, 0) << logout.err;

  // The shell never takes the password from the file: a config of its own.
  std::string presets = step.dir().Write("shell.conf", ResolverKeys(sim) + "LoginPrt = 1\n");
  ProcessResult shell = Tovra({"--config", presets}, kNoResolverEnv, "quit\n");
  EXPECT_NE(shell.out.find("This is a Digital system"), std::string::npos)
      << shell.out << shell.err;
  // A near name is warned about in every mode that reads a config.
  EXPECT_NE(shell.err.find("tovra: warning: " + presets +
                           ":3: LoginPrt is not a setting tovra knows; did you mean LoginPort?\n"),
            std::string::npos)
      << shell.err;
  // Without --config the shell reads $ETC/resolv2 alone, as it always has.
  ProcessResult plain = Tovra({}, kNoResolverEnv, "quit\n");
  EXPECT_NE(plain.out.find("No authentication method detected"), std::string::npos) << plain.out;
  EXPECT_NE(plain.err.find("ETC is not set"), std::string::npos) << plain.err;
}

// A resolver setting that waiting cannot mend ends the service at its start
// with status 2 and one line that says the fix, before anything is sent; the
// one-shot steps refuse it with 2 as well.
TEST(ServiceConfigE2E, ResolverFaultsStopTheServiceAtItsStart) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  TempDir empty;
  TempDir malformed;
  malformed.Write("resolv2", "domain sim.test\nserver 127.0.0.1\n");
  struct {
    const char* name;
    std::string extra;
    std::map<std::string, std::string> env;
    std::string line;
  } cases[] = {
      {"no resolv2 in ETC",
       "",
       {{"ETC", empty.path()}},
       "error: resolver: cannot read " + empty.path() +
           "/resolv2: No such file or directory: "
           "write it with the lines"},
      {"a malformed resolv2",
       "",
       {{"ETC", malformed.path()}},
       "error: resolver: " + malformed.path() +
           "/resolv2 line 2 is \"server 127.0.0.1\": "
           "expected \"nameserver"},
      {"NameServer not IPv4", "Domain = sim.test\nNameServer = ns.sim.test\n", kNoResolverEnv,
       ":11: NameServer wants an IPv4 address, optionally with :PORT"},
      {"NameServer with a port of 0",
       "Domain = sim.test\nNameServer = 127.0.0.1:0\n",
       {},
       ":11: NameServer wants an IPv4 address"},
      {"Domain alone", "Domain = sim.test\n", kNoResolverEnv,
       ":10: Domain is set but NameServer is not: set both"},
      {"NameServer alone",
       "NameServer = 127.0.0.1\n",
       {},
       ":10: NameServer is set but Domain is not"},
  };
  for (const auto& c : cases) {
    ServiceRun run;
    run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, c.extra), true, c.env);
    EXPECT_EQ(run.process().Wait(WaitMs(15000)), 2) << c.name << "\n" << run.log();
    EXPECT_NE(run.log().find(c.line), std::string::npos) << c.name << "\n" << run.log();
    EXPECT_EQ(CountOf(run.log(), "error: "), 1) << c.name << "\n" << run.log();
    EXPECT_EQ(CountOf(run.log(), "\n"), CountOf(run.log(), "error: ")) << c.name << "\n"
                                                                       << run.log();

    std::map<std::string, std::string> env = sim.ClientEnv();
    for (const auto& [name, value] : c.env) env[name] = value;
    ProcessResult login = Tovra({"--login", "--config", run.config_path()}, env);
    EXPECT_EQ(login.exit_status, 2) << c.name << "\n" << login.err;
  }
  // Without ETC the service reads the installed service's file.
  if (!SystemResolverFileExists()) {
    ServiceRun run;
    run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, ""), true, kNoResolverEnv);
    EXPECT_EQ(run.process().Wait(WaitMs(15000)), 2) << run.log();
    EXPECT_NE(run.log().find("error: resolver: cannot read /etc/tovra/resolv2: No such file or "
                             "directory: write it with the lines \"domain <the provider's "
                             "domain>\" and \"nameserver <its name server's IPv4 address>\"; "
                             "or set Domain and NameServer in " +
                             run.config_path() + " (exit status 2)\n"),
              std::string::npos)
        << run.log();
  }
  EXPECT_EQ(CountOf(sim.Log(), "query"), 0) << sim.Log();
}

// A reload whose resolver settings cannot work keeps the old ones and says why.
TEST(ServiceConfigE2E, AReloadWithBrokenResolverSettingsKeepsTheOldOnes) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  TempDir empty;
  ServiceRun run;
  const std::string base = run.ConfigText(sim, ServiceRun::kDigital, "");
  run.Start(sim, base + ResolverKeys(sim), true, {{"ETC", empty.path()}, {"TOVRA_DNS_PORT", ""}});
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log() << sim.Log();
  const std::string password = "PasswordFile = " + run.Path("pw") + "\n";
  run.dir().Write("tovra.conf", base + password);
  run.process().Signal(SIGHUP);
  ASSERT_TRUE(run.WaitLog("error: reload refused, old settings kept: resolver: cannot read " +
                          empty.path() + "/resolv2"))
      << run.log();
  run.dir().Write("tovra.conf", base + password + "Domain = sim.test\n");
  run.process().Signal(SIGHUP);
  ASSERT_TRUE(run.WaitLog("error: reload refused, old settings kept: " + run.config_path() +
                          ":11: Domain is set but NameServer is not"))
      << run.log();
  // The old settings still find the servers: a logout and a login go through.
  run.dir().Write("tovra.conf", base + password + ResolverKeys(sim));
  run.process().Signal(SIGHUP);
  ASSERT_TRUE(run.WaitLog("notice: config " + run.config_path() + " reloaded")) << run.log();
  EXPECT_EQ(run.Stop(), 0) << run.log();
  EXPECT_TRUE(sim.WaitForLog("session of \"bob\" ended")) << sim.Log();
}

// Names tovra does not know are warned about with their file and line and a
// near name; "set" stores a new variable on purpose without a warning; a
// misspelled Username leaves the file without one, and the fault names it.
TEST(ServiceConfigE2E, UnknownNamesAreWarnedAboutWithANearName) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital,
                                "SesionTimeout = 5\nMyNote = hello\nset MyOwn = 1\n"));
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log() << sim.Log();
  const std::string& at = run.config_path();
  EXPECT_NE(run.log().find("warning: " + at +
                           ":10: SesionTimeout is not a setting tovra knows; did you mean "
                           "SessionTimeout?\n"),
            std::string::npos)
      << run.log();
  EXPECT_NE(run.log().find("warning: " + at +
                           ":11: MyNote is not a setting tovra knows; it is "
                           "stored as a new variable (write set MyNote = ... to mean that)\n"),
            std::string::npos)
      << run.log();
  EXPECT_EQ(run.log().find("MyOwn"), std::string::npos) << run.log();
  EXPECT_EQ(run.Stop(), 0) << run.log();

  ServiceRun typo;
  std::string text = typo.ConfigText(sim, ServiceRun::kDigital, "");
  text.replace(text.find("Username"), 8, "Usrename");
  typo.Start(sim, text);
  EXPECT_EQ(typo.process().Wait(WaitMs(15000)), 2) << typo.log();
  EXPECT_NE(typo.log().find("warning: " + typo.config_path() +
                            ":2: Usrename is not a setting tovra knows; did you mean Username?\n"),
            std::string::npos)
      << typo.log();
  EXPECT_NE(typo.log().find("error: config: " + typo.config_path() + ": Username is not set\n"),
            std::string::npos)
      << typo.log();
}

// tovra --check-config reads the config, the password source and the
// resolver settings and sends nothing: each fault as FILE:LINE: what, exit 2;
// a usable config says so on standard output with exit 0.
TEST(ServiceConfigE2E, CheckConfigNamesEveryFaultWithoutSendingAnything) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  const std::string good = run.ConfigText(sim, ServiceRun::kDigital, ResolverKeys(sim));
  const std::string password = "PasswordFile = " + run.WritePassword() + "\n";
  const std::string missing_device = "nx" + std::to_string(getpid());
  // Nothing is sent: a name server off this machine is only read.
  const std::string afar = run.ConfigText(
      sim, ServiceRun::kDigital,
      std::string("Domain = ") + SimProcess::kDomain + "\nNameServer = 192.0.2.53\n");
  struct {
    const char* name;
    std::string text;
    int status;
    std::vector<std::string> lines;  // on standard error, in order
  } const cases[] = {
      {"a usable config", good + password, 0, {}},
      {"a near name",
       good + password + "SesionTimeout = 5\n",
       0,
       {"warning: @:13: SesionTimeout is not a setting tovra knows; did you mean "
        "SessionTimeout?"}},
      {"a syntax fault",
       good + password + "no equals\nretrymax = 2\n",
       2,
       {"@:13: expected Name = value", "@:14: unknown name 'retrymax'; did you mean 'RetryMax'?"}},
      {"no user, an unsafe password file, no resolver",
       "PasswordFile = " + run.Path("open") + "\n",
       2,
       {"@: Username is not set",
        "@:1: password: " + run.Path("open") +
            ": readable or writable by group or others; run chmod 600",
        "@: resolver: cannot read"}},
      {"a DNS wait too long",
       good + password + "DnsTimeout = 31\n",
       2,
       {"@:13: DnsTimeout wants 1 to 30 seconds"}},
      {"a device that is there", good + password + "Device = lo\n", 0, {}},
      {"a device not there yet",
       afar + password + "Device = " + missing_device + "\n",
       0,
       {"warning: @:13: device " + missing_device +
        " does not exist (the service retries until it is there)"}},
      {"a name server on this machine, sockets bound to another device",
       good + password + "Device = " + missing_device + "\n",
       2,
       {"@:11: resolver: the name server 127.0.0.1 is on this machine, which no socket bound to "
        "Device " +
        missing_device + " reaches: name one that " + missing_device + " reaches"}},
      {"a device name too long",
       good + password + "Device = abcdefghijklmnop\n",
       2,
       {"@:13: Device wants a network device's name"}},
  };
  std::string open_file = run.dir().Write("open", "x\n");
  chmod(open_file.c_str(), 0644);
  TempDir empty;
  for (const auto& c : cases) {
    std::string path = run.dir().Write("check.conf", c.text);
    ProcessResult r = Tovra({"--check-config", "--config", path}, {{"ETC", empty.path()}});
    EXPECT_EQ(r.exit_status, c.status) << c.name << "\n" << r.err;
    size_t at = 0;
    for (std::string line : c.lines) {
      for (size_t p; (p = line.find('@')) != std::string::npos;) line.replace(p, 1, path);
      size_t found = r.err.find(line, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": " << line << "\n" << r.err;
      if (found != std::string::npos) at = found;
    }
    if (c.status == 0) {
      EXPECT_EQ(r.out,
                path + ": usable; resolver settings from Domain and NameServer of " + path + "\n")
          << c.name;
    }
    EXPECT_EQ(r.out.find(kPassword), std::string::npos);
    ExpectNoPassword(c.name, r.out + r.err);
  }
  EXPECT_EQ(CountOf(sim.Log(), "query"), 0) << sim.Log();
}

// A config steers what the programs do with their rights (which file is
// read as the password, where it is sent): one another user may change,
// or reaches through a link of theirs, is refused by every program that
// reads it, with the fix, before anything is sent.
TEST(ServiceConfigE2E, AConfigAnotherUserMayChangeIsRefusedEverywhere) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  const std::string text = run.ConfigText(sim, ServiceRun::kDigital, ResolverKeys(sim)) +
                           "PasswordFile = " + run.WritePassword() + "\n";
  const bool root = geteuid() == 0;
  const uid_t stranger = 65534;
  const std::string self = std::to_string(geteuid());
  struct {
    const char* name;
    mode_t mode;
    bool theirs;       // the file is the stranger's (root only)
    bool their_link;   // named through a link of the stranger's (root only)
    std::string line;  // on standard error, @ for the path named; "" usable
  } const cases[] = {
      {"mode 0644", 0644, false, false, ""},
      {"mode 0666", 0666, false, false, "@: writable by group or others; run chmod go-w @"},
      {"mode 0620", 0620, false, false, "@: writable by group or others; run chmod go-w @"},
      {"another user's file", 0644, true, false,
       "@: owned by uid 65534, neither this user (uid " + self + ") nor root; run chown " + self +
           " @"},
      {"another user's link", 0644, false, true,
       "@: reached through the symbolic link @, owned by uid 65534, neither this user (uid " +
           self + ") nor root; name the file itself"},
  };
  TempDir empty;
  for (const auto& c : cases) {
    if ((c.theirs || c.their_link) && !root) continue;
    const std::string file = run.dir().Write("checked.conf", text);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    if (c.theirs) {
      ASSERT_EQ(chown(file.c_str(), stranger, 0), 0);
    }
    std::string named = file;
    if (c.their_link) {
      named = run.Path("link.conf");
      unlink(named.c_str());
      ASSERT_EQ(symlink(file.c_str(), named.c_str()), 0);
      ASSERT_EQ(lchown(named.c_str(), stranger, 0), 0);
    }
    std::string line = c.line;
    for (size_t p; (p = line.find('@')) != std::string::npos;) line.replace(p, 1, named);
    std::map<std::string, std::string> env = sim.ClientEnv();
    env["ETC"] = empty.path();
    env["RUNTIME_DIRECTORY"] = run.dir().path();
    for (const char* mode : {"--check-config", "--login", "--status", "--service"}) {
      if (line.empty() && std::string(mode) != "--check-config") continue;
      ProcessResult r = Tovra({mode, "--config", named}, env);
      EXPECT_EQ(r.exit_status, line.empty() ? 0 : 2) << c.name << " " << mode << "\n" << r.err;
      if (!line.empty()) {
        EXPECT_NE(r.err.find(line), std::string::npos) << c.name << " " << mode << "\n" << r.err;
      }
      ExpectNoPassword(c.name, r.out + r.err);
    }
    unlink(file.c_str());
  }
  EXPECT_EQ(CountOf(sim.Log(), "query"), 0) << sim.Log();
}

// A control socket path longer than a socket address holds is a config
// error (exit 2, said once), never a fault the manager would restart on:
// ControlSocket's own, and one made from the runtime folder.
TEST(ServiceConfigE2E, AControlSocketPathTooLongIsAConfigError) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  const std::string text = run.ConfigText(sim, ServiceRun::kDigital, ResolverKeys(sim)) +
                           "PasswordFile = " + run.WritePassword() + "\n";
  const std::string at_limit = run.Path(std::string(107 - run.dir().path().size() - 1, 's'));
  const std::string over = at_limit + "s";
  ASSERT_EQ(at_limit.size(), 107u);
  const std::string runtime = run.Path(std::string(100, 'r'));
  struct {
    const char* name;
    std::string setting;  // ControlSocket, "" none
    std::string runtime;  // RUNTIME_DIRECTORY
    std::string fault;    // "" usable
  } const cases[] = {
      {"107 bytes", at_limit, run.dir().path(), ""},
      {"108 bytes", over, run.dir().path(),
       "control socket path " + over +
           " is 108 bytes, longer than the 107 a socket address holds; set ControlSocket to a "
           "shorter path"},
      {"from a long runtime folder", "", runtime,
       "control socket path " + runtime + "/tovra.sock is " + std::to_string(runtime.size() + 11) +
           " bytes"},
  };
  TempDir empty;
  for (const auto& c : cases) {
    const std::string config = run.dir().Write(
        "socket.conf", text + (c.setting.empty() ? "" : "ControlSocket = " + c.setting + "\n"));
    std::map<std::string, std::string> env = sim.ClientEnv();
    env["ETC"] = empty.path();
    env["RUNTIME_DIRECTORY"] = c.runtime;
    ProcessResult check = Tovra({"--check-config", "--config", config}, env);
    EXPECT_EQ(check.exit_status, c.fault.empty() ? 0 : 2) << c.name << "\n" << check.err;
    if (c.fault.empty()) continue;
    EXPECT_NE(check.err.find(c.fault), std::string::npos) << c.name << "\n" << check.err;
    ProcessResult service = Tovra({"--service", "--config", config}, env);
    EXPECT_EQ(service.exit_status, 2) << c.name << "\n" << service.err;
    EXPECT_NE(service.err.find("config: " + c.fault), std::string::npos) << c.name << "\n"
                                                                         << service.err;
  }
}

// A failed network step names its server as the store knows it, with the
// address and port tried and how the exchange ended, without -v: on the
// one-shot steps' standard error and in the service's log.
TEST(ServiceConfigE2E, NetworkFailuresNameTheServerAndTheCause) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  // Nothing listens on port 1 of the loopback address.
  const std::string config = run.ConfigText(sim, ServiceRun::kDigital, "LogoutPort = 1\n") +
                             "PasswordFile = " + run.WritePassword() + "\n";
  const std::string path = run.dir().Write("step.conf", config);
  ProcessResult out = Tovra({"--logout", "--config", path}, sim.ClientEnv());
  EXPECT_EQ(out.exit_status, 1) << out.err;
  EXPECT_EQ(out.err,
            "tovra: logout failed: Login/Logout Failed on logout (-2)\n"
            "tovra: daslogout." +
                std::string(SimProcess::kDomain) +
                " (127.0.0.1:1) refused the connection (nothing listens there)\n");

  ServiceRun service;
  std::string text = service.ConfigText(sim, ServiceRun::kDigital, "");
  text.replace(text.find("ProtocolPort = ") + 15, std::to_string(sim.Port("protocol")).size(), "1");
  service.Start(sim, text);
  ASSERT_TRUE(service.WaitLog("; logging in again in ")) << service.log();
  EXPECT_NE(service.log().find("warning: login failed: "), std::string::npos) << service.log();
  EXPECT_NE(service.log().find(": dasprotocol." + std::string(SimProcess::kDomain) +
                               " (127.0.0.1:1) refused the connection (nothing listens there); "
                               "logging in again in "),
            std::string::npos)
      << service.log();
  EXPECT_EQ(service.Stop(), 0);
}

// A Toshiba login whose server look-up went unanswered: the cause names the
// look-up, not only the name server's silence, and the service tries again.
// The name is escaped once, by the log's own rule.
TEST(ServiceConfigE2E, AnUnansweredLookUpIsNamedAsTheLoginsCause) {
  SimProcess sim({"--family", "toshiba", "--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  FakeNameServer dns;
  dns.AddAddress("tosauth", "127.0.0.1");
  dns.AddSilence("slow\\login");
  ServiceRun run;
  run.Start(sim, run.ConfigText(sim, ServiceRun::kToshiba,
                                "Domain = provider.test\nNameServer = 127.0.0.1:" +
                                    std::to_string(dns.port()) +
                                    "\nLoginName = slow\\login\nDnsTimeout = 1\n"));
  ASSERT_TRUE(run.WaitLog("; logging in again in ")) << run.log();
  EXPECT_NE(
      run.log().find("Could not determine local IP address (-2): no answer from 127.0.0.1:" +
                     std::to_string(dns.port()) + " for slow\\\\login.provider.test within 1 s ("),
      std::string::npos)
      << run.log();
  EXPECT_EQ(run.Stop(), 0);
}
