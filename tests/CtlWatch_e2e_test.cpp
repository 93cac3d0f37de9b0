// tovra-ctl wait, watch and reload against tovra --service against
// tovra-sim: the session's changes as a script reads them, a wait that ends
// at the login or at its time, and a reload that reports its outcome.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/JsonReader.h"
#include "tests/ServiceRun.h"
#include "tests/SimProcess.h"

namespace {

std::vector<std::string> CtlArgs(ServiceRun& run, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TOVRA_CTL_BINARY, "--socket", run.ControlSocket()};
  argv.insert(argv.end(), args.begin(), args.end());
  PrefixEmulator(argv);
  return argv;
}

ProcessResult Ctl(ServiceRun& run, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.program = TOVRA_CTL_BINARY;
  options.args = {"--socket", run.ControlSocket()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.timeout_ms = WaitMs(30000);
  return RunProcess(options);
}

/// The lines of text in order, each whole.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// watch prints one line per change, its first word the state (or dropped),
// until the service stops; --json prints one status document per change;
// wait returns as soon as the session is up, or at its time with the state.
TEST(CtlWatchE2E, WatchFollowsADropTheReloginALogoutAndTheStop) {
  SimProcess sim(
      {"--user", std::string("bob:") + kPassword, "--ka-interval", "1", "--ka-stop", "1"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  // A long first HoldOff: the watchers connect before the first login.
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, "SessionTimeout = 2.5\n"));
  ASSERT_TRUE(run.WaitLog("info: control socket ")) << run.log();
  ChildProcess watch(CtlArgs(run, {"watch"}), {});
  ChildProcess json(CtlArgs(run, {"--json", "watch"}), {});
  ProcessResult waited = Ctl(run, {"wait", "--timeout", std::to_string(20 * TimeScale())});
  EXPECT_EQ(waited.exit_status, 0) << waited.err << run.log();
  EXPECT_EQ(waited.out, "");

  ASSERT_TRUE(watch.WaitFor("dropped no Keep-Alive Request for 2.5 s\n", 1, WaitMs(20000)))
      << watch.Output() << run.log();
  ASSERT_TRUE(watch.WaitFor("logged-in bob (Digital)\n", 2, WaitMs(20000)))
      << watch.Output() << run.log();
  ProcessResult out = Ctl(run, {"logout"});
  EXPECT_EQ(out.exit_status, 0) << out.err;
  ASSERT_TRUE(watch.WaitFor("logged-out\n", 1, WaitMs(10000))) << watch.Output();
  // Logged out, no login comes: the wait ends at its time, the state said.
  ProcessResult late = Ctl(run, {"wait", "--timeout", "1"});
  EXPECT_EQ(late.exit_status, 1) << late.err;
  EXPECT_EQ(late.err, "tovra-ctl: not logged in after 1 s: logged-out\n");

  EXPECT_EQ(Ctl(run, {"stop"}).exit_status, 0);
  EXPECT_EQ(watch.Wait(WaitMs(15000)), 0) << watch.Output() << watch.Errors();
  EXPECT_EQ(json.Wait(WaitMs(15000)), 0) << json.Errors();
  EXPECT_EQ(run.process().Wait(WaitMs(15000)), 0) << run.log();

  const std::vector<std::string> lines = Lines(watch.Output());
  ASSERT_GE(lines.size(), 6u) << watch.Output();
  const std::vector<std::string> expected = {"logged-in bob (Digital)",
                                             "dropped no Keep-Alive Request for 2.5 s",
                                             "retrying in ",
                                             "logged-in bob (Digital)",
                                             "logged-out",
                                             "stopped"};
  // The first line is the state when the watch began; then each change.
  size_t at = 0;
  for (const std::string& line : lines) {
    if (at < expected.size() && StartsWith(line, expected[at])) ++at;
  }
  EXPECT_EQ(at, expected.size()) << watch.Output();
  EXPECT_TRUE(StartsWith(lines.back(), "stopped")) << watch.Output();
  for (const std::string& line : lines) {
    if (!StartsWith(line, "retrying")) continue;
    EXPECT_NE(line.find(" s: session dropped: no Keep-Alive Request for 2.5 s"), std::string::npos)
        << line;
  }
  ExpectNoPassword("watch", watch.Output());

  // One document per change, each a whole status with the event it tells.
  std::vector<std::string> events;
  for (const std::string& line : Lines(json.Output())) {
    JsonValue doc;
    ASSERT_TRUE(ParseJson(line.data(), line.size(), &doc)) << line;
    ASSERT_NE(doc.Get("event"), nullptr) << line;
    EXPECT_EQ(doc.Get("request")->text, "watch");
    ASSERT_NE(doc.Get("state"), nullptr);
    ASSERT_NE(doc.Get("keepalives"), nullptr);
    events.push_back(doc.Get("event")->text);
  }
  ASSERT_FALSE(events.empty()) << json.Output();
  EXPECT_EQ(events.back(), "stopped");
  int dropped = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] != "dropped") continue;
    ++dropped;
    ASSERT_LT(i + 1, events.size());
    EXPECT_EQ(events[i + 1], "retrying");
  }
  EXPECT_GE(dropped, 1) << json.Output();
}

// reload waits for its outcome: a config with faults fails it (exit 4, the
// fault on stderr, the old settings kept), a good one is done (exit 0); a
// wait for a service that is not there says so (exit 3).
TEST(CtlWatchE2E, ReloadReportsItsOutcomeAndWaitNeedsAService) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  const std::string config = run.ConfigText(sim, ServiceRun::kDigital, "");
  run.Start(sim, config);
  ASSERT_TRUE(run.WaitLog("info: control socket ")) << run.log();
  ASSERT_EQ(Ctl(run, {"wait", "--timeout", std::to_string(20 * TimeScale())}).exit_status, 0)
      << run.log();
  run.dir().Write("tovra.conf", config + "no equals\n");
  ProcessResult bad = Ctl(run, {"reload"});
  EXPECT_EQ(bad.exit_status, 4) << bad.out << bad.err;
  EXPECT_EQ(bad.err, "tovra-ctl: refused: " + run.config_path() + ":10: expected Name = value\n");
  run.dir().Write("tovra.conf", config + "PasswordFile = " + run.Path("pw") + "\n");
  ProcessResult good = Ctl(run, {"reload"});
  EXPECT_EQ(good.exit_status, 0) << good.err;
  EXPECT_EQ(good.out, "config reloaded\n");
  EXPECT_EQ(good.err, "");
  // What the reload warned about follows, on stderr.
  run.dir().Write("tovra.conf",
                  config + "PasswordFile = " + run.Path("pw") + "\nSesionTimeout = 5\n");
  ProcessResult warned = Ctl(run, {"reload"});
  EXPECT_EQ(warned.exit_status, 0) << warned.err;
  EXPECT_EQ(warned.out, "config reloaded\n");
  EXPECT_EQ(warned.err, "tovra-ctl: warning: " + run.config_path() +
                            ":11: SesionTimeout is not a setting tovra knows; did you mean "
                            "SessionTimeout?\n");
  EXPECT_EQ(Ctl(run, {"status"}).exit_status, 0);
  EXPECT_EQ(run.Stop(), 0) << run.log();
  ProcessResult gone = Ctl(run, {"wait", "--timeout", "1"});
  EXPECT_EQ(gone.exit_status, 3) << gone.err;
  EXPECT_NE(gone.err.find("no service answers on " + run.ControlSocket()), std::string::npos);
}

// A refusal that ends the service ends the watch with its cause, and a
// wait for that service says it ended before it logged in.
TEST(CtlWatchE2E, AStopForACauseIsTheWatchsLastLine) {
  const std::string delay = std::to_string(2 * TimeScale());
  SimProcess sim(
      {"--user", std::string("bob:") + kPassword, "--refuse-password", "--login-delay", delay});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  // The login's answer waits for the delay: the watch and the wait start before it.
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, "ServerTimeout = 30\n"));
  ASSERT_TRUE(run.WaitLog("info: control socket ")) << run.log();
  ChildProcess watch(CtlArgs(run, {"watch"}), {});
  ProcessResult waited = Ctl(run, {"wait", "--timeout", std::to_string(30 * TimeScale())});
  EXPECT_EQ(waited.exit_status, 1) << waited.err;
  EXPECT_NE(waited.err.find("tovra-ctl: the service ended before it logged in: stopped "
                            "credentials refused: Password was not correct (status 2)"),
            std::string::npos)
      << waited.err;
  EXPECT_EQ(watch.Wait(WaitMs(15000)), 0) << watch.Errors();
  EXPECT_EQ(run.process().Wait(WaitMs(15000)), 3) << run.log();
  const std::vector<std::string> lines = Lines(watch.Output());
  ASSERT_FALSE(lines.empty()) << watch.Output();
  EXPECT_EQ(lines.back(), "stopped credentials refused: Password was not correct (status 2)")
      << watch.Output();
}

// Inside OfflineHours the service stays logged off: status, watch and wait
// say until when, and a login is refused until the range's end.
TEST(CtlWatchE2E, OfflineHoursAreShownAndKept) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  // A range around now, in UTC as the service is told to read its clock.
  const time_t now = time(nullptr);
  struct tm utc {};
  gmtime_r(&now, &utc);
  const int minute = utc.tm_hour * 60 + utc.tm_min;
  auto hhmm = [](int m) {
    char text[8];
    snprintf(text, sizeof text, "%02d:%02d", (m + 1440) % 1440 / 60, (m + 1440) % 60);
    return std::string(text);
  };
  const std::string until = hhmm(minute + 3);
  ServiceRun run;
  run.Start(sim,
            run.ConfigText(sim, ServiceRun::kDigital,
                           "OfflineHours = " + hhmm(minute - 1) + "-" + until + "\n"),
            true, {{"TZ", "UTC0"}});
  ASSERT_TRUE(run.WaitLog("offline hours until " + until)) << run.log();
  ProcessResult status = Ctl(run, {"status"});
  EXPECT_EQ(status.exit_status, 1);
  EXPECT_NE(status.out.find("logged-out since "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("(offline until " + until + ")"), std::string::npos) << status.out;
  ProcessResult json = Ctl(run, {"--json", "status"});
  JsonValue doc;
  ASSERT_TRUE(ParseJson(json.out.data(), json.out.size(), &doc)) << json.out;
  EXPECT_EQ(doc.Get("offline_until")->text, until);
  ChildProcess watch(CtlArgs(run, {"watch"}), {});
  ASSERT_TRUE(watch.WaitFor("offline until " + until + "\n", 1, WaitMs(10000))) << watch.Output();
  ProcessResult login = Ctl(run, {"login"});
  EXPECT_EQ(login.exit_status, 4);
  EXPECT_NE(login.err.find("offline until " + until + " (OfflineHours)"), std::string::npos)
      << login.err;
  ProcessResult wait = Ctl(run, {"wait", "--timeout", "30"});
  EXPECT_EQ(wait.exit_status, 1);
  EXPECT_EQ(wait.err, "tovra-ctl: not logged in: offline until " + until + "\n");
  EXPECT_EQ(Ctl(run, {"stop"}).exit_status, 0);
  EXPECT_EQ(watch.Wait(WaitMs(15000)), 0);
  EXPECT_EQ(run.process().Wait(WaitMs(15000)), 0) << run.log();
  EXPECT_EQ(CountOf(sim.Log(), "Login Request"), 0) << sim.Log();
}

// watch lines say what happened: a reload that logs in anew is
// "reloading", and a login asked for after a logout carries none of the
// last session's causes.
TEST(CtlWatchE2E, WatchSaysReloadingAndALoginRequestedWithoutAStaleCause) {
  SimProcess sim({"--user", std::string("bob:") + kPassword, "--refuse-logins", "1"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  const std::string config = run.ConfigText(sim, ServiceRun::kDigital, "");
  run.Start(sim, config);
  ASSERT_TRUE(run.WaitLog("info: control socket ")) << run.log();
  ChildProcess watch(CtlArgs(run, {"watch"}), {});
  ASSERT_EQ(Ctl(run, {"wait", "--timeout", std::to_string(20 * TimeScale())}).exit_status, 0)
      << run.log();
  // The logout server's name as it was: a setting the session depends on.
  run.dir().Write("tovra.conf",
                  config + "PasswordFile = " + run.Path("pw") + "\nLogoutName = daslogout\n");
  EXPECT_EQ(Ctl(run, {"reload"}).exit_status, 0);
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n", 2)) << run.log();
  EXPECT_EQ(Ctl(run, {"logout"}).exit_status, 0);
  EXPECT_EQ(Ctl(run, {"login"}).exit_status, 0);
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n", 3)) << run.log();
  EXPECT_EQ(Ctl(run, {"stop"}).exit_status, 0);
  EXPECT_EQ(watch.Wait(WaitMs(15000)), 0) << watch.Errors();
  std::vector<std::string> lines = Lines(watch.Output());
  // The first line depends on when the watch came in.
  while (!lines.empty() && !StartsWith(lines.front(), "retrying in ")) lines.erase(lines.begin());
  ASSERT_EQ(lines.size(), 8u) << watch.Output();
  // The refused first login's cause, which the login after the logout is not about.
  const size_t cause = lines[0].find(" s: ");
  ASSERT_NE(cause, std::string::npos) << lines[0];
  const std::string stale = lines[0].substr(cause + 4);
  EXPECT_EQ(lines[1], "logged-in bob (Digital)");
  // HoldOff may hold the new login back a little: "reloading in 1 s".
  EXPECT_TRUE(StartsWith(lines[2], "reloading")) << lines[2];
  EXPECT_EQ(lines[3], "logged-in bob (Digital)");
  EXPECT_EQ(lines[4], "logged-out");
  EXPECT_TRUE(StartsWith(lines[5], "retrying in ")) << lines[5];
  EXPECT_EQ(lines[5].find(stale), std::string::npos) << lines[5];
  EXPECT_EQ(lines[6], "logged-in bob (Digital)");
  EXPECT_EQ(lines[7], "stopped");
}
