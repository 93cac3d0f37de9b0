// A name server that answers every name, and a family chosen by the user:
// the service and the one-shot steps check for the first and stop rather
// than guess; Family (and the shell's --family) asks only that family's
// test name. Through the built binary, against the fake name server and the
// simulated provider.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/FakeNameServer.h"
#include "tests/ServiceRun.h"
#include "tests/SimProcess.h"
#include "tests/TovraProcess.h"

namespace {

const char* kCheckLabel = "tovra-no-such-name-";

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int Checks(const FakeNameServer& dns) {
  int n = 0;
  for (const std::string& name : dns.QueriedNames()) n += name.rfind(kCheckLabel, 0) == 0;
  return n;
}

/// The one line a wildcard draws, whatever the random label.
void ExpectWildcardLine(const std::string& text, const FakeNameServer& dns) {
  std::string head = "127.0.0.1:" + std::to_string(dns.port()) +
                     " answers every name under provider.test (even " + kCheckLabel;
  std::string tail =
      ".provider.test.), so the test names cannot tell the family: set Family = "
      "Digital, Toshiba or HP in the config";
  EXPECT_NE(text.find(head), std::string::npos) << text;
  EXPECT_NE(text.find(tail), std::string::npos) << text;
}

// The shell asks as designed, wildcard or not; --family and the config's
// Family skip the other families' names, and the line is the family's own.
TEST(DetectionChoiceE2E, ShellTakesTheChosenFamilyAndAsksOnlyItsName) {
  const struct {
    const char* label;
    std::vector<std::string> args;
    const char* config;  // Family line for --config, or nullptr
    const char* out;
    std::vector<std::string> asked;
  } cases[] = {
      {"no choice: Digital, as designed",
       {"x"},
       nullptr,
       "This is a Digital system\n",
       {"dasprotocol.provider.test"}},
      {"--family Toshiba",
       {"--family", "Toshiba", "--", "x"},
       nullptr,
       "This is a Toshiba system\n",
       {"tosauth.provider.test"}},
      {"--family=hp, letter case aside",
       {"--family=hp", "--", "x"},
       nullptr,
       "This is an HP system\n",
       {"hpauth.provider.test"}},
      {"Family in the config",
       {"--", "x"},
       "Family = Toshiba\n",
       "This is a Toshiba system\n",
       {"tosauth.provider.test"}},
      {"--family before the config's Family",
       {"--family", "HP", "--", "x"},
       "Family = Toshiba\n",
       "This is an HP system\n",
       {"hpauth.provider.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeNameServer dns;
    dns.AnswerEveryName("127.0.0.1");
    TempDir etc;
    ProcessOptions o;
    o.env = dns.Env(etc);
    o.args = c.args;
    if (c.config != nullptr) {
      o.args.insert(o.args.begin(), {"--config", etc.Write("tovra.conf", c.config)});
    }
    ProcessResult r = RunProcess(o);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.out) + "Command was x\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dns.QueriedNames(), c.asked);
  }
}

TEST(DetectionChoiceE2E, ChosenFamilyIsTakenWhateverItsNameAndTheShellGoesOn) {
  FakeNameServer dns;  // a name error for every name
  TempDir etc;
  ProcessOptions o;
  o.env = dns.Env(etc);
  o.args = {"--family", "Toshiba"};
  o.input = "list\nabort\n";
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.out.rfind("This is a Toshiba system\n", 0), 0u) << r.out;
  // The store is the family's own, as after detection.
  EXPECT_NE(r.out.find("\tTestName = \"tosauth\"\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("dasprotocol"), std::string::npos) << r.out;
  std::vector<std::string> asked = {"tosauth.provider.test", "tosauth"};
  EXPECT_EQ(dns.QueriedNames(), asked);
}

TEST(DetectionChoiceE2E, FamilyValuesAreCheckedBeforeAnyTraffic) {
  FakeNameServer dns;
  TempDir etc;
  ProcessOptions o;
  o.env = dns.Env(etc);
  o.args = {"--family", "Digitall"};
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err,
            "tovra: --family wants Digital, Toshiba or HP, not 'Digitall'\n"
            "Try 'tovra --help' for more information.\n");
  o.args = {"--family", "HP", "--status"};
  r = RunProcess(o);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("--family is for the shell"), std::string::npos) << r.err;
  o.args = {"--status", "--config", etc.Write("bad.conf", "Username = bob\nFamily = IBM\n")};
  r = RunProcess(o);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("bad.conf:2: Family wants Digital, Toshiba or HP, not 'IBM'"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(dns.QueryCount(), 0);
}

// The one-shot steps: a wildcard is one line and status 3, before any
// family's test name and any login server; Family skips the check.
TEST(DetectionChoiceE2E, OneShotStepsStopAtAWildcardUnlessFamilyIsSet) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;  // for its folder and config text
  FakeNameServer dns;
  dns.AnswerEveryName("127.0.0.1");
  TempDir etc;
  auto step = [&](const std::string& extra) {
    ProcessOptions o;
    o.env = dns.Env(etc);
    o.env["CREDENTIALS_DIRECTORY"] = "";
    o.args = {"--login", "--config",
              run.dir().Write("step.conf", run.ConfigText(sim, ServiceRun::kDigital, extra) +
                                               "PasswordFile = " + run.WritePassword() + "\n")};
    return RunProcess(o);
  };
  ProcessResult r = step("");
  EXPECT_EQ(r.exit_status, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(CountOf(r.err, "\n"), 1) << r.err;
  ExpectWildcardLine(r.err, dns);
  ASSERT_EQ(dns.QueryCount(), 1);
  EXPECT_EQ(Checks(dns), 1);
  EXPECT_EQ(CountOf(sim.Log(), "<- Login Request"), 0) << sim.Log();

  r = step("Family = Digital\n");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  ASSERT_TRUE(sim.WaitForLog("<- Login Request", 1, WaitMs(10000))) << sim.Log();
  EXPECT_EQ(Checks(dns), 1);  // no second check
}

// The one-shot steps wait longer than the shell by default: answers 1.5 s
// late still detect; TOVRA_DNS_TIMEOUT=1 keeps the shell's wait (below).
TEST(DetectionChoiceE2E, StepsWaitForLateAnswersByDefault) {
  FakeNameServer dns;
  dns.AddAddress("dasprotocol", "127.0.0.1");
  dns.DelayReplies(1500);
  TempDir etc;
  ProcessOptions o;
  o.env = dns.Env(etc);
  o.args = {"--status", "--json", "--config", etc.Write("step.conf", "Username = bob\n")};
  ProcessResult r = RunProcess(o);
  EXPECT_NE(r.out.find("\"family\":\"Digital\""), std::string::npos) << r.out << r.err;
}

TEST(DetectionChoiceE2E, UnansweredCheckIsAFailedDetection) {
  FakeNameServer dns;
  dns.AddAddress("dasprotocol", "127.0.0.1");
  dns.DelayReplies(1500);  // later than the one-second wait asked for
  TempDir etc;
  ProcessOptions o;
  o.env = dns.Env(etc);
  o.env["TOVRA_DNS_TIMEOUT"] = "1";
  o.args = {"--status", "--config", etc.Write("step.conf", "Username = bob\n")};
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_status, 3) << r.err;
  EXPECT_NE(r.err.find("tovra: no login method detected\n"), std::string::npos) << r.err;
  EXPECT_NE(
      r.err.find("tovra: no family is taken: without an answer for " + std::string(kCheckLabel)),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(".provider.test. it is not known whether 127.0.0.1:" +
                       std::to_string(dns.port()) + " answers every name under provider.test\n"),
            std::string::npos)
      << r.err;
  // The check went out first; test names only ahead, once its copy went unanswered.
  ASSERT_GE(dns.QueryCount(), 1);
  EXPECT_EQ(dns.QueriedNames().front().rfind(kCheckLabel, 0), 0u);
}

// The service: a wildcard stops it with status 2 and one log line, having
// sent nothing to a login server; with Family it logs in.
TEST(DetectionChoiceE2E, ServiceStopsWithStatusTwoAtAWildcard) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  FakeNameServer dns;
  dns.AnswerEveryName("127.0.0.1");
  TempDir etc;
  {
    ServiceRun run;
    run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, ""), true, dns.Env(etc));
    EXPECT_EQ(run.process().Wait(WaitMs(15000)), 2) << run.log();
    ExpectWildcardLine(run.log(), dns);
    EXPECT_NE(run.log().find("; not retrying (exit status 2)"), std::string::npos) << run.log();
    EXPECT_EQ(CountOf(run.log(), "answers every name"), 1) << run.log();
    EXPECT_EQ(dns.QueryCount(), 1);
    EXPECT_EQ(CountOf(sim.Log(), "<- Login Request"), 0) << sim.Log();
  }
  ServiceRun run;
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, "Family = Digital\n"), true,
            dns.Env(etc));
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log();
  EXPECT_EQ(run.Stop(), 0) << run.log();
  EXPECT_EQ(Checks(dns), 1);
}

}  // namespace
