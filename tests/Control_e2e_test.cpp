// tovra-ctl against tovra --service against tovra-sim: status in each state
// read field by field, logout, login, reload and stop as the provider sees
// them, and clients that must not disturb the session.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/JsonReader.h"
#include "tests/FakeControl.h"
#include "tests/ServiceRun.h"
#include "tests/SimProcess.h"

namespace {

ProcessResult Ctl(ServiceRun& run, const std::vector<std::string>& args,
                  const std::string& program = TOVRA_CTL_BINARY) {
  ProcessOptions options;
  options.program = program;
  options.args = {"--socket", run.ControlSocket()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.timeout_ms = WaitMs(30000);
  return RunProcess(options);
}

/// tovra-ctl --json status, parsed; the exit status in *status.
JsonValue Status(ServiceRun& run, int* status) {
  ProcessResult r = Ctl(run, {"--json", "status"});
  *status = r.exit_status;
  JsonValue doc;
  std::string error;
  EXPECT_TRUE(ParseJson(r.out.data(), r.out.size(), &doc, &error)) << error << ": " << r.out;
  ExpectNoPassword("status", r.out);
  return doc;
}

/// The status once its state is `state` (or the time runs out): a watch
/// tells the state it began in, then each change.
JsonValue WaitForState(ServiceRun& run, const std::string& state, int* status) {
  ChildProcess watch({TOVRA_CTL_BINARY, "--socket", run.ControlSocket(), "--json", "watch"}, {});
  const std::string word = "\"state\":\"" + state + "\"";
  EXPECT_TRUE(watch.WaitFor(word, 1, WaitMs(10000))) << watch.Output() << watch.Errors();
  return Status(run, status);
}

bool IsNull(const JsonValue& doc, const char* key) {
  const JsonValue* v = doc.Get(key);
  return v != nullptr && v->kind == JsonValue::kNull;
}

long long Int(const JsonValue& doc, const char* key) {
  const JsonValue* v = doc.Get(key);
  EXPECT_TRUE(v != nullptr && v->IsInteger()) << key;
  return v != nullptr ? v->Integer() : -1;
}

std::string Text(const JsonValue& doc, const char* key) {
  const JsonValue* v = doc.Get(key);
  EXPECT_TRUE(v != nullptr && v->kind == JsonValue::kString) << key;
  return v != nullptr ? v->text : "";
}

/// The loop's wake-ups so far, from the status line that SIGUSR1 logs.
long long WakeUps(ServiceRun& run) {
  const std::string mark = "info: status: ";
  int before = CountOf(run.log(), mark);
  run.process().Signal(SIGUSR1);
  if (!run.WaitLog(mark, before + 1)) return -1;
  std::string log = run.log();
  size_t line = log.rfind(mark);
  size_t words = log.find(" wake-ups", line);
  if (words == std::string::npos) return -1;
  size_t digits = log.rfind(' ', words - 1);
  return atoll(log.c_str() + digits + 1);
}

/// The descriptor limit below which pid has exactly `free` numbers unused
/// (a new descriptor takes the lowest one); -1 when it cannot be told.
int LimitLeaving(pid_t pid, int free) {
  std::vector<bool> used;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    size_t fd = static_cast<size_t>(atoi(e->d_name));
    if (fd >= used.size()) used.resize(fd + 1);
    used[fd] = true;
  }
  closedir(d);
  for (int n = 0;; ++n) {
    if (static_cast<size_t>(n) < used.size() && used[static_cast<size_t>(n)]) continue;
    if (--free == 0) return n + 1;
  }
}

/// A non-blocking connection to path that may still wait in its listen
/// queue; -1 when the queue is full.
int ConnectQueued(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// With every descriptor the service may open taken (its limit lowered to
// what it holds plus two, two silent clients in those) and more clients
// queued, accept fails with EMFILE: the loop does not spin on the readable
// listener, the fault is one log line, and once the clients let go the
// service accepts again and answers.
TEST(ControlE2E, DescriptorsExhaustedDoNotSpinTheLoop) {
  SimProcess sim({"--user", std::string("bob:") + kPassword, "--ka-interval", "1"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, ""));
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log() << sim.Log();
  const pid_t pid = run.process().pid();
  const int most = LimitLeaving(pid, 2);
  ASSERT_GT(most, 0);
  rlimit limit{static_cast<rlim_t>(most), static_cast<rlim_t>(most)};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0) << strerror(errno);
  std::vector<int> clients;
  for (int i = 0; i < 6; ++i) {
    int fd = ConnectQueued(run.ControlSocket());
    if (fd >= 0) clients.push_back(fd);
  }
  ASSERT_EQ(clients.size(), 6u);
  // The C library's own words for EMFILE (musl's differ from glibc's).
  ASSERT_TRUE(run.WaitLog(std::string("warning: control: no descriptor for a new client (") +
                          strerror(EMFILE) + "); accepting again once one is free\n"))
      << run.log();
  // Half a second with the listener readable and nothing to accept it with:
  // a loop that watched it would wake up hundreds of thousands of times.
  long long before = WakeUps(run);
  poll(nullptr, 0, 500);
  long long after = WakeUps(run);
  ASSERT_GE(before, 0);
  EXPECT_LT(after - before, 50) << run.log();
  for (int fd : clients) close(fd);
  ProcessResult asked = Ctl(run, {"status"});
  EXPECT_EQ(asked.exit_status, 0) << asked.err << run.log();
  EXPECT_EQ(CountOf(run.log(), "no descriptor for a new client"), 1) << run.log();
  EXPECT_EQ(run.Stop(), 0) << run.log();
}

// A served user keeps the control socket as full as it goes with
// connections that dribble a byte now and then and never end their line:
// tovra-ctl status still gets its answer every time, and the log grows by a
// line or two, not by one per connection.
TEST(ControlE2E, ASlowlorisNeitherKeepsStatusOutNorFloodsTheLog) {
  SimProcess sim({"--user", std::string("bob:") + kPassword, "--ka-interval", "1"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, ""));
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log() << sim.Log();
  const size_t lines_before = CountOf(run.log(), "\n");
  std::atomic<bool> done{false};
  std::vector<std::thread> lorises;
  for (int t = 0; t < 3; ++t) {
    lorises.emplace_back([&] {
      std::vector<int> open;
      while (!done) {
        while (open.size() < 32) {
          int fd = ConnectQueued(run.ControlSocket());
          if (fd < 0) break;
          open.push_back(fd);
        }
        for (size_t i = open.size(); i-- > 0;) {
          if (send(open[i], "s", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
            close(open[i]);
            open.erase(open.begin() + static_cast<long>(i));
          }
        }
        poll(nullptr, 0, 1);
      }
      for (int fd : open) close(fd);
    });
  }
  int answered = 0;
  std::string failures;
  for (int i = 0; i < 10; ++i) {
    ProcessResult asked = Ctl(run, {"status"});
    if (asked.exit_status == 0) ++answered;
    else failures += std::to_string(asked.exit_status) + ": " + asked.err;
  }
  done = true;
  for (std::thread& t : lorises) t.join();
  EXPECT_EQ(answered, 10) << failures;
  const size_t lines = CountOf(run.log(), "\n") - lines_before;
  EXPECT_LE(lines, 5u) << run.log().substr(run.log().size() > 4000 ? run.log().size() - 4000 : 0);
  EXPECT_EQ(run.Stop(), 0);
  // Told once the socket closes: how many more the one line stood for.
  EXPECT_NE(run.log().find(" more times)\n"), std::string::npos) << run.log();
}

// A whole life through the control socket: status while logged in, logout
// (the provider sees it), status while logged out, login (the provider sees
// it), and stop, which logs off and ends the service with 0.
TEST(ControlE2E, StatusLogoutLoginAndStopAsTheProviderSeesThem) {
  SimProcess sim({"--user", std::string("bob:") + kPassword, "--ka-interval", "1"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, ""));
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log() << sim.Log();
  ASSERT_TRUE(sim.WaitForLog(": digest ok, sequence ok", 1, WaitMs(10000))) << sim.Log();
  struct stat st {};
  ASSERT_EQ(lstat(run.ControlSocket().c_str(), &st), 0) << run.log();
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(run.dir().path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);

  int status = -1;
  JsonValue doc = WaitForState(run, "logged-in", &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(doc.Get("ok")->boolean);
  EXPECT_EQ(Text(doc, "state"), "logged-in");
  EXPECT_EQ(Text(doc, "family"), "Digital");
  EXPECT_EQ(Text(doc, "user"), "bob");
  const long long now = static_cast<long long>(time(nullptr));
  EXPECT_LE(Int(doc, "since"), now);
  EXPECT_GT(Int(doc, "since"), now - 60);
  EXPECT_GE(Int(doc, "session_seconds"), 0);
  EXPECT_LT(Int(doc, "session_seconds"), 60);
  EXPECT_GE(Int(doc, "last_keepalive_seconds_ago"), 0);
  const JsonValue* ka = doc.Get("keepalives");
  ASSERT_NE(ka, nullptr);
  EXPECT_GE(Int(*ka, "received"), 1);
  EXPECT_GE(Int(*ka, "sent"), 1);
  EXPECT_EQ(Int(doc, "relogins"), 0);
  EXPECT_TRUE(IsNull(doc, "last_error"));
  EXPECT_TRUE(IsNull(doc, "next_retry_seconds"));
  const JsonValue* server = doc.Get("server");
  ASSERT_TRUE(server != nullptr && server->kind == JsonValue::kObject);
  EXPECT_EQ(Text(*server, "Login"), "127.0.0.1:" + std::to_string(sim.Port("login")));
  EXPECT_EQ(Text(*server, "Status"), "127.0.0.1:" + std::to_string(sim.Port("status")));
  EXPECT_EQ(Text(doc, "version"), TOVRA_VERSION);
  // No session secret: neither the nonce the provider handed out nor a digest.
  ProcessResult raw = Ctl(run, {"--json", "status"});
  size_t at = sim.Log().find("nonce ");
  ASSERT_NE(at, std::string::npos) << sim.Log();
  EXPECT_EQ(raw.out.find(sim.Log().substr(at + 6, 32)), std::string::npos) << raw.out;
  EXPECT_EQ(raw.out.find("digest"), std::string::npos);
  EXPECT_EQ(raw.out.find("Nonce"), std::string::npos);
  // The readable form of the same.
  ProcessResult readable = Ctl(run, {"status"});
  EXPECT_EQ(readable.exit_status, 0);
  EXPECT_NE(readable.out.find("state:       logged-in since "), std::string::npos) << readable.out;
  EXPECT_NE(readable.out.find("family:      Digital\nuser:        bob\n"), std::string::npos);

  ProcessResult out = Ctl(run, {"logout"});
  EXPECT_EQ(out.exit_status, 0) << out.err;
  EXPECT_EQ(out.out, "logged out\n");
  EXPECT_TRUE(sim.WaitForLog("session of \"bob\" ended")) << sim.Log();
  EXPECT_EQ(CountOf(sim.Log(), "<- Logout Request"), 1);
  doc = Status(run, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Text(doc, "state"), "logged-out");
  EXPECT_TRUE(IsNull(doc, "session_seconds"));
  EXPECT_TRUE(IsNull(doc, "next_retry_seconds"));
  // Logged out stays logged out: no login of its own.
  ProcessResult again = Ctl(run, {"logout"});
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_EQ(again.out, "not logged in; staying logged out\n");

  ProcessResult in = Ctl(run, {"login"});
  EXPECT_EQ(in.exit_status, 0) << in.err;
  EXPECT_EQ(in.out, "login requested\n");
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n", 2)) << run.log();
  // The simulator's lines reach the test on their own pipe, maybe later.
  EXPECT_TRUE(sim.WaitForLog("<- Login Request", 2)) << sim.Log();
  EXPECT_EQ(CountOf(sim.Log(), "<- Login Request"), 2) << sim.Log();
  doc = WaitForState(run, "logged-in", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Int(doc, "relogins"), 1);
  EXPECT_EQ(Ctl(run, {"login"}).out, "already logged in\n");

  ProcessResult stop = Ctl(run, {"stop"});
  EXPECT_EQ(stop.exit_status, 0) << stop.err;
  EXPECT_EQ(stop.out, "stopped\n");
  EXPECT_EQ(run.process().Wait(WaitMs(15000)), 0) << run.log();
  EXPECT_EQ(CountOf(sim.Log(), "<- Logout Request"), 2) << sim.Log();
  EXPECT_NE(lstat(run.ControlSocket().c_str(), &st), 0) << "the socket outlived the service";
  EXPECT_EQ(Ctl(run, {"status"}).exit_status, 3);
  ExpectNoPassword("service log", run.log());
}

// A login attempt against a login server that never answers runs beside
// the loop: status answers at once with logging-in, and a stop signal waits
// for the attempt unless a second one follows, which leaves at once.
TEST(ControlE2E, StatusAnswersWhileALoginAttemptWaitsForASilentServer) {
  SimProcess sim({"--user", std::string("bob:") + kPassword, "--silent", "login"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, "ServerTimeout = 60\n"));
  ASSERT_TRUE(sim.WaitForLog("silent: no answer", 1, WaitMs(10000))) << sim.Log() << run.log();
  int status = -1;
  // The attempt lasts a minute: a reply within the client's time is one the
  // loop gave while it ran.
  JsonValue doc = Status(run, &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Text(doc, "state"), "logging-in");
  EXPECT_EQ(Text(doc, "family"), "Digital");
  const long long now = static_cast<long long>(time(nullptr));
  EXPECT_LE(Int(doc, "since"), now);
  EXPECT_GT(Int(doc, "since"), now - 60);
  EXPECT_TRUE(IsNull(doc, "session_seconds"));
  EXPECT_TRUE(IsNull(doc, "next_retry_seconds"));
  EXPECT_EQ(Ctl(run, {"login"}).out, "login requested\n");
  EXPECT_EQ(run.log().find("logged in as"), std::string::npos) << run.log();

  run.process().Signal(SIGTERM);
  ASSERT_TRUE(run.WaitLog("stopping when the login attempt ends")) << run.log();
  EXPECT_EQ(Text(Status(run, &status), "state"), "logging-in");
  run.process().Signal(SIGINT);
  EXPECT_EQ(run.process().Wait(WaitMs(5000)), 128 + SIGINT) << run.log();
  EXPECT_NE(run.log().find("second stop signal: leaving without waiting for the login attempt"),
            std::string::npos)
      << run.log();
  EXPECT_EQ(CountOf(sim.Log(), "Logout Request"), 0) << sim.Log();
  ExpectNoPassword("service log", run.log());
}

// Requests that need the method wait for the attempt to end: a logout logs
// off the session the slow attempt made and stays logged out, a reload
// applies then, and a stop logs off and ends with 0.
TEST(ControlE2E, LogoutReloadAndStopDuringASlowLoginFollowItsEnd) {
  const std::string delay = std::to_string(2 * TimeScale());
  SimProcess sim({"--user", std::string("bob:") + kPassword, "--login-delay", delay});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  const std::string config = run.ConfigText(sim, ServiceRun::kDigital, "ServerTimeout = 60\n");
  run.Start(sim, config);
  ASSERT_TRUE(sim.WaitForLog("delayed: answering in", 1, WaitMs(10000))) << sim.Log() << run.log();
  ProcessResult out = Ctl(run, {"logout"});
  EXPECT_EQ(out.exit_status, 0) << out.err;
  EXPECT_EQ(out.out, "logging off when the login attempt ends\n");
  run.dir().Write("tovra.conf",
                  config + "PasswordFile = " + run.Path("pw") + "\nKeepAliveInterval = 7\n");
  // The reload's answer is its outcome: it comes once the attempt has ended
  // and the reload has run.
  EXPECT_EQ(Ctl(run, {"reload"}).out, "config reloaded\n");
  ASSERT_TRUE(run.WaitLog("logging off as asked meanwhile")) << run.log();
  ASSERT_TRUE(sim.WaitForLog("<- Logout Request", 1, WaitMs(10000))) << sim.Log();
  int status = -1;
  JsonValue doc = WaitForState(run, "logged-out", &status);
  EXPECT_EQ(Text(doc, "state"), "logged-out");
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(run.WaitLog("notice: config " + run.config_path() + " reloaded")) << run.log();
  // Logged off, it stays so: no login of its own, and no hooks or keep-alive
  // for a session no one was told about.
  EXPECT_EQ(CountOf(sim.Log(), "<- Login Request"), 1) << sim.Log();
  EXPECT_EQ(run.log().find("logged in as bob (Digital)\n"), std::string::npos) << run.log();

  EXPECT_EQ(Ctl(run, {"login"}).out, "login requested\n");
  ASSERT_TRUE(sim.WaitForLog("delayed: answering in", 2, WaitMs(10000))) << sim.Log();
  EXPECT_EQ(Ctl(run, {"stop"}).out, "stopping when the login attempt ends\n");
  EXPECT_EQ(run.process().Wait(WaitMs(30000)), 0) << run.log();
  EXPECT_EQ(CountOf(sim.Log(), "<- Logout Request"), 2) << sim.Log();
  EXPECT_NE(run.log().find("stopped (exit status 0)"), std::string::npos) << run.log();
}

// After a drop the status says retrying, with the cause and the time to the
// next try; a login request does not wait for the back-off.
TEST(ControlE2E, RetryingAfterADropAndLoginNow) {
  SimProcess sim(
      {"--user", std::string("bob:") + kPassword, "--ka-interval", "1", "--ka-stop", "1"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital,
                                "SessionTimeout = 1.5\nRetryMin = 120\nRetryMax = 120\n"));
  ASSERT_TRUE(run.WaitLog("warning: session dropped: no Keep-Alive Request for 1.5 s; "))
      << run.log() << sim.Log();
  int status = -1;
  JsonValue doc = WaitForState(run, "retrying", &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(Text(doc, "state"), "retrying");
  EXPECT_GT(Int(doc, "next_retry_seconds"), 100);
  EXPECT_LE(Int(doc, "next_retry_seconds"), 120);
  EXPECT_TRUE(IsNull(doc, "session_seconds"));
  const JsonValue* error = doc.Get("last_error");
  ASSERT_TRUE(error != nullptr && error->kind == JsonValue::kObject) << run.log();
  EXPECT_EQ(Text(*error, "message"), "session dropped: no Keep-Alive Request for 1.5 s");
  ProcessResult readable = Ctl(run, {"status"});
  EXPECT_EQ(readable.exit_status, 1);
  EXPECT_NE(readable.out.find("next retry:  in "), std::string::npos) << readable.out;

  EXPECT_EQ(Ctl(run, {"login"}).out, "login requested\n");
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n", 2)) << run.log();
  doc = WaitForState(run, "logged-in", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Int(doc, "relogins"), 1);
  EXPECT_EQ(run.Stop(), 0);
}

// A detection that finds nothing names the shell's causes in every mode: on
// the one-shot step's standard error, and in the service's retry line and
// the last_error of its status (a byte from outside escaped in the log as the
// shell escapes it, the byte itself in JSON).
TEST(ControlE2E, ADetectionThatFindsNothingNamesTheShellsCauses) {
  SimProcess sim({"--family", "none"});
  ASSERT_TRUE(sim.ready());
  const struct {
    const char* label;
    const char* resolv2;  // nullptr: the simulator's (a name error for every name)
    std::string quoted;   // outside text in the cause, as the shell shows it
    std::string raw;      // and as its bytes
  } cases[] = {
      {"no such name for every family", nullptr, "(dasprotocol.sim.test, ",
       "(dasprotocol.sim.test, "},
      {"line 1 with a control byte", "# ours\x1b[2J\nnameserver 127.0.0.1\n", "\"# ours\\x1B[2J\"",
       "\"# ours\x1b[2J\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ServiceRun run;
    TempDir etc;
    std::map<std::string, std::string> env;
    if (c.resolv2 != nullptr) {
      etc.Write("resolv2", c.resolv2);
      env["ETC"] = etc.path();
    }
    ProcessOptions shell;
    shell.env = sim.ClientEnv();
    for (const auto& [name, value] : env) shell.env[name] = value;
    shell.timeout_ms = WaitMs(20000);
    ProcessResult said = RunProcess(shell);
    ASSERT_EQ(said.out, "No authentication method detected\n") << said.err;
    ASSERT_NE(said.err.find(c.quoted), std::string::npos) << said.err;
    // The shell's lines, without the program's name, make one cause.
    std::string cause;
    std::istringstream lines(said.err);
    for (std::string line; std::getline(lines, line);) {
      ASSERT_EQ(line.compare(0, 7, "tovra: "), 0) << said.err;
      cause += (cause.empty() ? "" : "; ") + line.substr(7);
    }

    ProcessOptions step = shell;
    const std::string step_config = run.dir().Write("step.conf", "Username = bob\n");
    step.args = {"--status", "--config", step_config};
    step.env["CREDENTIALS_DIRECTORY"] = "";
    ProcessResult once = RunProcess(step);
    run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, "RetryMin = 60\nRetryMax = 120\n"),
              true, env);
    if (c.resolv2 != nullptr) {
      // A resolv2 that gives no name server does not heal by waiting: the
      // one-shot step and the service refuse it before anything is sent,
      // with the same words and the fix.
      EXPECT_EQ(once.exit_status, 2);
      EXPECT_EQ(once.err, "tovra: resolver: " + said.err.substr(7, said.err.size() - 8) +
                              "; or set Domain and NameServer in " + step_config + "\n");
      EXPECT_EQ(run.process().Wait(WaitMs(15000)), 2) << run.log();
      EXPECT_NE(run.log().find("error: resolver: " + cause + "; or set Domain and NameServer in " +
                               run.config_path() + " (exit status 2)\n"),
                std::string::npos)
          << run.log();
      continue;
    }
    EXPECT_EQ(once.exit_status, 3);
    EXPECT_EQ(once.err, "tovra: no login method detected\n" + said.err);
    ASSERT_TRUE(
        run.WaitLog("warning: no login method detected: " + cause + "; logging in again in "))
        << run.log();
    int status = -1;
    JsonValue doc = Status(run, &status);
    EXPECT_EQ(status, 1);
    const JsonValue* error = doc.Get("last_error");
    ASSERT_TRUE(error != nullptr && error->kind == JsonValue::kObject) << run.log();
    std::string raw = cause;
    raw.replace(raw.find(c.quoted), c.quoted.size(), c.raw);
    EXPECT_EQ(Text(*error, "message"), "no login method detected: " + raw);
    EXPECT_EQ(Int(*error, "code"), -1);
    EXPECT_EQ(run.Stop(), 0) << run.log();
  }
}

// A drop's last_error carries the drop's own code (the probe's -8), not the
// code of the refused login before the session (500).
TEST(ControlE2E, ADropReportsItsOwnCode) {
  SimProcess sim(
      {"--user", std::string("bob:") + kPassword, "--refuse-logins", "1", "--probe-down"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, "ProbeInterval = 1\n"));
  ASSERT_TRUE(run.WaitLog("warning: session dropped: the login probe said not logged in"))
      << run.log() << sim.Log();
  int status = -1;
  JsonValue doc = Status(run, &status);
  const JsonValue* error = doc.Get("last_error");
  ASSERT_TRUE(error != nullptr && error->kind == JsonValue::kObject) << run.log();
  EXPECT_EQ(Int(*error, "code"), -8);
  EXPECT_EQ(Text(*error, "message"),
            "session dropped: the login probe said not logged in 2 times in a row");
  EXPECT_EQ(run.Stop(), 0);
}

// reload takes a changed KeepAliveInterval at once: from one keep-alive a
// minute to one a second. A config with a fault, or with pacing below its
// floor, is refused and the old one kept.
TEST(ControlE2E, ReloadAppliesAChangedKeepAliveInterval) {
  SimProcess sim({"--family", "toshiba", "--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  std::string slow = run.ConfigText(sim, ServiceRun::kToshiba, "KeepAliveInterval = 60\n");
  run.Start(sim, slow);
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Toshiba)\n")) << run.log() << sim.Log();
  ASSERT_TRUE(sim.WaitForLog("keepalive <- keep-alive", 1, WaitMs(10000))) << sim.Log();
  const int before = CountOf(sim.Log(), "keepalive <- keep-alive");

  std::string config = run.config_path();
  run.dir().Write("tovra.conf", "KeepAliveInterval = 1\nno setting here\n");
  ProcessResult bad = Ctl(run, {"reload"});
  EXPECT_EQ(bad.exit_status, 4);
  EXPECT_NE(bad.err.find("tovra-ctl: refused: " + config + ":2: expected Name = value"),
            std::string::npos)
      << bad.err;
  // So is one that would hammer the provider: the key, its value and the floor.
  run.dir().Write("tovra.conf",
                  slow + "RetryMin = 0.2\nPasswordFile = " + run.WritePassword() + "\n");
  ProcessResult hammer = Ctl(run, {"reload"});
  EXPECT_EQ(hammer.exit_status, 4);
  EXPECT_NE(hammer.err.find("tovra-ctl: refused: " + config +
                            ":17: RetryMin is 0.2 s, below the floor of 1 s"),
            std::string::npos)
      << hammer.err;

  std::string fast = slow;
  fast.replace(fast.find("KeepAliveInterval = 60"), 22, "KeepAliveInterval = 1");
  run.dir().Write("tovra.conf", fast + "PasswordFile = " + run.WritePassword() + "\n");
  ProcessResult good = Ctl(run, {"reload"});
  EXPECT_EQ(good.exit_status, 0) << good.err << run.log();
  EXPECT_EQ(good.out, "config reloaded\n");
  EXPECT_TRUE(sim.WaitForLog("keepalive <- keep-alive", before + 3, WaitMs(10000))) << sim.Log();
  // The servers in use; the address of this side is none of them.
  int status = -1;
  JsonValue doc = Status(run, &status);
  const JsonValue* server = doc.Get("server");
  ASSERT_TRUE(server != nullptr && server->kind == JsonValue::kObject);
  EXPECT_NE(server->Get("Login"), nullptr);
  EXPECT_EQ(server->Get("Local"), nullptr);
  EXPECT_EQ(CountOf(sim.Log(), "<- login request") + CountOf(sim.Log(), "<- Login Request"), 1);
  EXPECT_EQ(run.Stop(), 0);
}

// Clients that misbehave, users that may not, and names with quotes,
// backslashes, tabs and bytes that are not UTF-8: the session stays logged
// in, the service answers, and every reply is valid JSON.
TEST(ControlE2E, HostileClientsAndStrangeNamesLeaveTheSessionAlone) {
  const std::string user = "b\"o\\b";
  SimProcess sim({"--user", user + ":" + kPassword, "--ka-interval", "1"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital,
                                "Username = " + user + "\nKeepAliveAddress = q\"b\\t\tx\xff\n"));
  ASSERT_TRUE(run.WaitLog("notice: logged in as b\"o\\\\b (Digital)\n")) << run.log() << sim.Log();
  const std::string path = run.ControlSocket();

  const struct {
    std::string bytes;
    std::string reply;
  } cases[] = {
      {"\n", "{\"ok\":false,\"error\":\"empty request\"}\n"},
      {std::string(64 * 1024, 'x'), "{\"ok\":false,\"error\":\"request too long\"}\n"},
      {std::string("stop\0\n", 6),
       "{\"ok\":false,\"error\":\"unknown request; try status, login, "
       "logout, reload or stop\"}\n"},
      {"st\xc3\x28op\n",
       "{\"ok\":false,\"error\":\"unknown request; try status, login, logout, "
       "reload or stop\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExchangeBytes(path, c.bytes, WaitMs(10000)), c.reply);

  // Clients that never write cannot shut anyone out: with all eight places
  // held, a client that asks is served and the oldest silent one gives way.
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(ConnectUnix(path));
    ASSERT_GE(silent.back(), 0);
  }
  ProcessResult asked = Ctl(run, {"status"});
  EXPECT_EQ(asked.exit_status, 0) << asked.err;
  EXPECT_NE(asked.out.find("state:       logged-in"), std::string::npos) << asked.out;
  for (int fd : silent) close(fd);

  int status = -1;
  JsonValue doc = WaitForState(run, "logged-in", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Text(doc, "user"), user);
  const JsonValue* server = doc.Get("server");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(Text(*server, "KeepAlive"), "q\"b\\t\tx\xef\xbf\xbd");  // 0xFF as U+FFFD
  ProcessResult readable = Ctl(run, {"status"});
  EXPECT_NE(readable.out.find("user:        b\"o\\x5Cb\n"), std::string::npos) << readable.out;
  EXPECT_NE(readable.out.find("KeepAlive q\"b\\x5Ct\\x09x\xef\xbf\xbd"), std::string::npos)
      << readable.out;

  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "another uid needs root and setpriv; the rest of this test passed";
  }
  // As the service sets it up, another user cannot even reach the socket.
  ProcessOptions as_nobody;
  as_nobody.program = "/usr/bin/setpriv";
  // A copy the other user can reach wherever the build tree lies.
  ProgramCopy ctl_copy(TOVRA_CTL_BINARY);
  std::vector<std::string> ctl = ctl_copy.command();
  ASSERT_FALSE(ctl.empty()) << ctl_copy.error();
  as_nobody.args = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  as_nobody.args.insert(as_nobody.args.end(), ctl.begin(), ctl.end());
  as_nobody.args.insert(as_nobody.args.end(), {"--socket", path, "stop"});
  ProcessResult denied = RunProcess(as_nobody);
  EXPECT_EQ(denied.exit_status, 4) << denied.err;
  EXPECT_EQ(denied.err, "tovra-ctl: refused: Permission denied on " + path +
                            " (only root and the service's user may use it)\n");
  // With the modes opened by hand, the peer check still refuses and logs it.
  ASSERT_EQ(chmod(run.dir().path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ProcessResult refused = RunProcess(as_nobody);
  EXPECT_EQ(refused.exit_status, 4) << refused.err;
  EXPECT_EQ(refused.err,
            "tovra-ctl: refused: permission denied: this user may not control the service\n");
  EXPECT_TRUE(run.WaitLog("warning: control: refused a client of uid 65534 (pid ")) << run.log();

  doc = Status(run, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Text(doc, "state"), "logged-in");
  EXPECT_EQ(CountOf(sim.Log(), "<- Login Request"), 1) << sim.Log();
  EXPECT_EQ(CountOf(sim.Log(), "Logout Request"), 0) << sim.Log();
  EXPECT_EQ(run.Stop(), 0);
}
