// tovra --login, --logout and --status against tovra-sim: one step each, an
// exit status that says what happened, the provider's view of it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "common/JsonReader.h"
#include "tests/ServiceRun.h"
#include "tests/SimProcess.h"

namespace {

/// One run of tovra with the config written into the run's folder.
ProcessResult Step(const SimProcess& sim, const ServiceRun& run, const std::string& config,
                   std::vector<std::string> args, const std::string& input = "") {
  ProcessOptions options;
  std::string path = run.dir().Write("tovra.conf", config);
  args.insert(args.end(), {"--config", path});
  options.args = args;
  options.env = sim.ClientEnv();
  options.env["CREDENTIALS_DIRECTORY"] = "";
  options.input = input;
  options.timeout_ms = WaitMs(30000);
  ProcessResult r = RunProcess(options);
  ExpectNoPassword(args[0], r.out + r.err);
  return r;
}

}  // namespace

TEST(OneShotE2E, DigitalLoginStatusLogoutAndTheirStatuses) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  // Nothing is kept between runs: the logout port that a Login Response
  // names is known only to the run that logged in, so the config gives it.
  const std::string base = run.ConfigText(
      sim, ServiceRun::kDigital, "LogoutPort = " + std::to_string(sim.Port("logout")) + "\n");
  const std::string config = base + "PasswordFile = " + run.WritePassword() + "\n";

  ProcessResult before = Step(sim, run, config, {"--status"});
  EXPECT_EQ(before.exit_status, 1) << before.err;
  EXPECT_EQ(before.out, "User is NOT logged in\n");

  ProcessResult in = Step(sim, run, config, {"--login"});
  EXPECT_EQ(in.exit_status, 0) << in.err << sim.Log();
  EXPECT_EQ(in.out, "Login was successful\n");
  EXPECT_NE(in.err.find("no keep-alive is sent after --login"), std::string::npos) << in.err;
  EXPECT_TRUE(sim.WaitForLog("\"bob\" is logged in", 1, WaitMs(10000))) << sim.Log();
  EXPECT_EQ(CountOf(sim.Log(), "<- Login Request"), 1) << sim.Log();

  ProcessResult up = Step(sim, run, config, {"--status", "--json"});
  EXPECT_EQ(up.exit_status, 0) << up.err;
  JsonValue doc;
  ASSERT_TRUE(ParseJson(up.out.data(), up.out.size(), &doc)) << up.out;
  EXPECT_EQ(doc.Get("state")->text, "logged-in");
  EXPECT_TRUE(doc.Get("logged_in")->boolean);
  EXPECT_EQ(doc.Get("family")->text, "Digital");
  EXPECT_EQ(doc.Get("code")->Integer(), 0);
  EXPECT_EQ(doc.Get("message")->text, "User is logged in");

  // The Digital logout proves the password again: here from standard input.
  ProcessResult out =
      Step(sim, run, base, {"--logout", "--password-stdin"}, std::string(kPassword) + "\n");
  EXPECT_EQ(out.exit_status, 0) << out.err << sim.Log();
  EXPECT_EQ(out.out, "Logout Successful\n");
  EXPECT_TRUE(sim.WaitForLog("session of \"bob\" ended")) << sim.Log();
  EXPECT_EQ(CountOf(sim.Log(), "<- Logout Request"), 1);
  ProcessResult no_password = Step(sim, run, base, {"--logout"});
  EXPECT_EQ(no_password.exit_status, 2);
  EXPECT_NE(no_password.err.find("needs Username and a password"), std::string::npos);

  ProcessResult down = Step(sim, run, config, {"--status", "--json"});
  EXPECT_EQ(down.exit_status, 1);
  ASSERT_TRUE(ParseJson(down.out.data(), down.out.size(), &doc)) << down.out;
  EXPECT_FALSE(doc.Get("logged_in")->boolean);
  EXPECT_EQ(doc.Get("code")->Integer(), -8);
}

TEST(OneShotE2E, RefusalsConfigFaultsAndLocalFaultsHaveTheirOwnStatus) {
  SimProcess refusing({"--user", std::string("bob:") + kPassword, "--refuse-password"});
  ASSERT_TRUE(refusing.ready());
  ServiceRun run;
  std::string config = run.ConfigText(refusing, ServiceRun::kDigital, "") +
                       "PasswordFile = " + run.WritePassword() + "\n";
  ProcessResult refused = Step(refusing, run, config, {"--login"});
  EXPECT_EQ(refused.exit_status, 1) << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("tovra: login failed: "), std::string::npos) << refused.err;
  // The simulator's log is read by a thread of its own: the refusal it sent
  // last must be in before its queries are counted.
  ASSERT_TRUE(refusing.WaitForLog("-> Login Response status", 1, WaitMs(10000))) << refusing.Log();

  // Refused before anything is sent: no name server query, no login.
  const int queries = CountOf(refusing.Log(), "query A");
  const struct {
    std::string config;
    std::vector<std::string> args;
    std::string err;
  } local[] = {
      {run.ConfigText(refusing, ServiceRun::kDigital, "") +
           "PasswordFile = " + run.WritePassword(0644) + "\n",
       {"--login"},
       "chmod 600"},
      {run.ConfigText(refusing, ServiceRun::kDigital, ""),
       {"--login"},
       "tovra: password: no password"},
      {"Username = bob\nthis is no setting\n", {"--status"}, ":2: expected Name = value"},
      {"RetryMin = 1\n", {"--login"}, "Username is not set"},
      {"DnsTimeout = 600\n", {"--status"}, "DnsTimeout wants 1 to "},
  };
  for (const auto& c : local) {
    ProcessResult r = Step(refusing, run, c.config, c.args);
    EXPECT_EQ(r.exit_status, 2) << c.err << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(CountOf(refusing.Log(), "query A"), queries) << refusing.Log();
  EXPECT_EQ(CountOf(refusing.Log(), "<- Login Request"), 1);

  SimProcess none({"--family", "none"});
  ASSERT_TRUE(none.ready());
  ProcessResult nothing = Step(none, run, "Username = bob\n", {"--status"});
  EXPECT_EQ(nothing.exit_status, 3);
  EXPECT_NE(nothing.err.find("no login method detected"), std::string::npos) << nothing.err;

  // Toshiba logs off from LocalPort: when another program holds it, that is
  // a local fault, not the provider's.
  SimProcess toshiba({"--family", "toshiba", "--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(toshiba.ready());
  platform::Socket holder = platform::Socket::Udp();
  ASSERT_TRUE(holder.Bind(0));
  platform::Endpoint held;
  ASSERT_TRUE(holder.LocalEndpoint(&held));
  std::string tconfig = run.ConfigText(toshiba, ServiceRun::kToshiba, "");
  ProcessResult busy =
      Step(toshiba, run, tconfig + "LocalPort = " + std::to_string(held.port) + "\n", {"--logout"});
  EXPECT_EQ(busy.exit_status, 5) << busy.err;
  EXPECT_NE(busy.err.find("tovra: logout failed: Unable to allocate local UDP socket (-4)"),
            std::string::npos)
      << busy.err;
  ProcessResult in =
      Step(toshiba, run, tconfig, {"--login", "--password-stdin"}, std::string(kPassword) + "\n");
  EXPECT_EQ(in.exit_status, 0) << in.err << toshiba.Log();
  ProcessResult out = Step(toshiba, run, tconfig, {"--logout"});
  EXPECT_EQ(out.exit_status, 0) << out.err << toshiba.Log();
  EXPECT_EQ(out.out, "Logout successful\n");
}

// An HP provider has no login protocol: --login and --logout say so with the
// service's status for it, before anything is sent; --status probes as usual.
TEST(OneShotE2E, AnHPProviderHasNoLoginOrLogout) {
  SimProcess hp({"--family", "hp"});
  ASSERT_TRUE(hp.ready());
  ServiceRun run;
  const std::string config =
      "Username = bob\nTestLoginPort = " + std::to_string(hp.Port("logintest")) +
      "\nPasswordFile = " + run.WritePassword() + "\n";
  const struct {
    const char* step;
    int status;
    const char* err;
  } cases[] = {
      {"--login", 6, "tovra: the provider runs an HP system, which has no login protocol\n"},
      {"--logout", 6, "tovra: the provider runs an HP system, which has no login protocol\n"},
      {"--status", 1, ""},
  };
  int detections = 0;
  for (const auto& c : cases) {
    ProcessResult r = Step(hp, run, config, {c.step});
    EXPECT_EQ(r.exit_status, c.status) << c.step << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.step;
    // Past detection, only the probe asks for the login-test host.
    ASSERT_TRUE(hp.WaitForLog("query A hpauth.sim.test", ++detections, WaitMs(10000))) << hp.Log();
    if (c.status == 6) {
      EXPECT_EQ(CountOf(hp.Log(), "query A logintest"), 0) << hp.Log();
    } else {
      EXPECT_TRUE(hp.WaitForLog("query A logintest", 1, WaitMs(10000))) << hp.Log();
    }
  }
}

// --status --json prints one JSON document whatever happened, also when no
// family is detected: its state and cause are in it, and the exit status
// stays 3.
TEST(OneShotE2E, StatusJsonIsOneDocumentAlsoWhenNoFamilyIsDetected) {
  SimProcess none({"--family", "none"});
  ASSERT_TRUE(none.ready());
  ServiceRun run;
  ProcessResult r = Step(none, run, "Username = bob\n", {"--status", "--json"});
  EXPECT_EQ(r.exit_status, 3) << r.err;
  EXPECT_NE(r.err.find("no login method detected"), std::string::npos) << r.err;
  ASSERT_EQ(CountOf(r.out, "\n"), 1) << r.out;
  JsonValue doc;
  ASSERT_TRUE(ParseJson(r.out.data(), r.out.size() - 1, &doc)) << r.out;
  ASSERT_EQ(doc.kind, JsonValue::kObject) << r.out;
  EXPECT_EQ(doc.Get("state")->text, "not-detected");
  EXPECT_FALSE(doc.Get("logged_in")->boolean);
  EXPECT_EQ(doc.Get("family")->kind, JsonValue::kNull);
  EXPECT_EQ(doc.Get("message")->text, "no login method detected");
  ASSERT_NE(doc.Get("cause"), nullptr) << r.out;
  EXPECT_FALSE(doc.Get("cause")->text.empty()) << r.out;
  // The cause is what standard error says, on one line and without the name.
  EXPECT_EQ(doc.Get("cause")->text.find("tovra: "), std::string::npos) << r.out;
  // Without --json nothing but the cause is printed, as before.
  ProcessResult plain = Step(none, run, "Username = bob\n", {"--status"});
  EXPECT_EQ(plain.exit_status, 3);
  EXPECT_EQ(plain.out, "");
}

// A user who cannot read /etc/tovra/tovra.conf (root's, mode 0600: put
// there in a mount namespace of the test's own) still gets --status: the
// default config is skipped with a note. A readable default is read, and a
// config named with --config must be readable.
TEST(OneShotE2E, StatusWorksForAUserWhoCannotReadTheDefaultConfig) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 ||
      access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "another uid and a private /etc need root, setpriv and unshare";
  }
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  std::map<std::string, std::string> env = sim.ClientEnv();
  const std::string resolv = env["ETC"] + "/resolv2";
  // The namespace's own /etc holds the config and a resolv2 that uid 65534
  // may read; tovra runs there as uid 65534.
  const char* script =
      "mount -t tmpfs tmpfs /etc && mkdir -m 755 /etc/tovra /etc/r && "
      "cp \"$1\" /etc/r/resolv2 && chmod 644 /etc/r/resolv2 && "
      "cp \"$2\" /etc/tovra/tovra.conf && chmod \"$3\" /etc/tovra/tovra.conf && "
      "shift 3 && exec \"$@\"";
  // A copy the other user can reach wherever the build tree lies.
  ProgramCopy tovra_copy(TOVRA_BINARY);
  ASSERT_FALSE(tovra_copy.command().empty()) << tovra_copy.error();
  auto as_nobody = [&](const std::string& config, const char* mode,
                       const std::vector<std::string>& args) {
    ProcessOptions o;
    o.program = "/usr/bin/unshare";
    o.args = {"-m",
              "--propagation",
              "private",
              "/bin/sh",
              "-c",
              script,
              "sh",
              resolv,
              run.dir().Write("default.conf", config),
              mode,
              "/usr/bin/setpriv",
              "--reuid=65534",
              "--regid=65534",
              "--clear-groups"};
    for (const std::string& word : tovra_copy.command()) o.args.push_back(word);
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env;
    o.env["ETC"] = "/etc/r";
    o.env["CREDENTIALS_DIRECTORY"] = "";
    o.timeout_ms = WaitMs(30000);
    return RunProcess(o);
  };
  const std::string config =
      "Username = bob\nTestLoginPort = " + std::to_string(sim.Port("logintest")) + "\n";
  ProcessResult json = as_nobody(config, "600", {"--status", "--json"});
  EXPECT_EQ(json.exit_status, 1) << json.err;
  EXPECT_EQ(json.err, "tovra: /etc/tovra/tovra.conf: Permission denied; probing without it\n");
  JsonValue doc;
  ASSERT_EQ(CountOf(json.out, "\n"), 1) << json.out;
  ASSERT_TRUE(ParseJson(json.out.data(), json.out.size() - 1, &doc)) << json.out;
  EXPECT_EQ(doc.Get("state")->text, "logged-out") << json.out;
  EXPECT_EQ(doc.Get("family")->text, "Digital") << json.out;
  ProcessResult plain = as_nobody(config, "600", {"--status"});
  EXPECT_EQ(plain.exit_status, 1) << plain.err;
  EXPECT_EQ(plain.out, "User is NOT logged in\n");

  // Readable: it is read (its fault says so), and no note.
  ProcessResult readable = as_nobody("this is no setting\n", "644", {"--status", "--json"});
  EXPECT_EQ(readable.exit_status, 2) << readable.err;
  EXPECT_EQ(readable.err, "tovra: /etc/tovra/tovra.conf:1: expected Name = value\n");
  // Named: it must be readable.
  ProcessResult named =
      as_nobody(config, "600", {"--status", "--json", "--config", "/etc/tovra/tovra.conf"});
  EXPECT_EQ(named.exit_status, 2) << named.err;
  EXPECT_EQ(named.err, "tovra: /etc/tovra/tovra.conf: Permission denied\n");
  EXPECT_EQ(named.out, "");
}
