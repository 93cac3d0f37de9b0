// tovra --service against tovra-sim: drops of each kind and the re-login
// after them, the pacing of retries, refusals that end the service, signals,
// credentials, hooks and notify messages. Time is scaled down through the
// config's decimal seconds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <csignal>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/ServiceRun.h"
#include "tests/SimProcess.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Times of day (seconds) of the simulator's log lines that hold text.
std::vector<double> LogTimes(const std::string& log, const std::string& text) {
  std::vector<double> times;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    int h = 0, m = 0, s = 0, ms = 0;
    if (line.find(text) == std::string::npos) continue;
    if (sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms) == 4) {
      times.push_back(h * 3600.0 + m * 60 + s + ms / 1000.0);
    }
  }
  return times;
}

/// Waits until the file's text satisfies done (false when ms pass first),
/// woken by each write in its folder.
bool WaitForFile(const std::string& path, const std::function<bool(const std::string&)>& done,
                 int ms) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  const std::string folder = path.substr(0, path.rfind('/'));
  inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool met = done(ReadFile(path));
  while (!met) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) == 1) {
      char events[4096];
      while (read(fd, events, sizeof events) > 0) {
      }
    }
    met = done(ReadFile(path));
  }
  close(fd);
  return met;
}

/// A datagram socket the test owns, for the service's notify messages: a path,
/// or an abstract name when abstract is set.
class NotifySocket {
 public:
  NotifySocket(const std::string& dir, bool abstract) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string name = abstract ? "tovra-test-notify-" + std::to_string(getpid()) + "-" +
                                      std::to_string(reinterpret_cast<uintptr_t>(this) & 0xFFFF)
                                : dir + "/notify";
    socklen_t length = 0;
    if (abstract) {
      memcpy(address.sun_path + 1, name.data(), name.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      env_ = "@" + name;
    } else {
      memcpy(address.sun_path, name.data(), name.size());
      length = static_cast<socklen_t>(sizeof address);
      env_ = name;
    }
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    // Read as they come, as a service manager does: the queue of a datagram
    // socket is short.
    reader_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) == 1) Drain();
      }
    });
  }
  ~NotifySocket() {
    stop_ = true;
    reader_.join();
    close(fd_);
  }
  bool bound() const { return bound_; }
  const std::string& env() const { return env_; }
  /// Every message received so far, in order.
  std::vector<std::string> Messages() {
    Drain();
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_;
  }
  /// Waits until the messages so far satisfy done (false when ms pass first).
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done, int ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return done(messages_); });
  }

 private:
  void Drain() {
    std::lock_guard<std::mutex> hold(mutex_);
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) break;
      messages_.emplace_back(buffer, static_cast<size_t>(n));
      changed_.notify_all();
    }
  }
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread reader_;
  int fd_ = -1;
  bool bound_ = false;
  std::string env_;
  std::vector<std::string> messages_;
};

// A Digital status server that falls silent is a drop: one re-login after
// the back-off, keep-alives again; a broken config on SIGHUP changes
// nothing; SIGTERM logs off and ends with 0. Neither the log, the debug log
// nor the simulator ever sees the password.
TEST(ServiceE2E, DigitalKeepAliveSilenceIsADropFollowedByOneRelogin) {
  SimProcess sim(
      {"--user", std::string("bob:") + kPassword, "--ka-interval", "1", "--ka-stop", "1"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(sim,
            run.ConfigText(sim, ServiceRun::kDigital,
                           "SessionTimeout = 2.5\nDebugLog = " + run.Path("debug.log") + "\n"));
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log() << sim.Log();
  ASSERT_TRUE(
      run.WaitLog("warning: session dropped: no Keep-Alive Request for 2.5 s; "
                  "logging in again in "))
      << run.log() << sim.Log();
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n", 2)) << run.log();
  // One answered in each session (the second's sequence starts afresh).
  EXPECT_TRUE(sim.WaitForLog(": digest ok, sequence ok", 2, WaitMs(10000))) << sim.Log();
  EXPECT_EQ(CountOf(sim.Log(), "is logged in; keep-alives go to"), 2) << sim.Log();
  EXPECT_EQ(CountOf(sim.Log(), "digest BAD"), 0);
  EXPECT_EQ(CountOf(sim.Log(), "sequence expected"), 0);

  run.dir().Write("tovra.conf", "this line is no setting\n");
  run.process().Signal(SIGHUP);
  ASSERT_TRUE(run.WaitLog("error: reload refused, old settings kept: " + run.config_path() +
                          ":1: expected Name = value\n"))
      << run.log();
  run.process().Signal(SIGUSR1);
  ASSERT_TRUE(run.WaitLog("info: status: logged in as bob (Digital); ")) << run.log();
  EXPECT_EQ(CountOf(run.log(), "warning: session dropped"), 1) << run.log();

  EXPECT_EQ(run.Stop(), 0) << run.log();
  EXPECT_TRUE(sim.WaitForLog("session of \"bob\" ended")) << sim.Log();
  EXPECT_EQ(CountOf(sim.Log(), "<- Login Request"), 2) << sim.Log();
  EXPECT_NE(run.log().find("notice: logged out as bob (Digital)\n"), std::string::npos);
  ExpectNoPassword("service log", run.log() + run.process().Output());
  ExpectNoPassword("simulator log", sim.Log());
  std::string debug = ReadFile(run.Path("debug.log"));
  EXPECT_NE(debug.find("Login was successful"), std::string::npos) << debug;
  ExpectNoPassword("debug log", debug);
}

// Anyone who can reach the keep-alive port can send it junk: the session
// goes on being answered, and the log does not grow a line per datagram.
TEST(ServiceE2E, JunkAtTheKeepAlivePortDoesNotFloodTheLog) {
  SimProcess sim({"--user", std::string("bob:") + kPassword, "--ka-interval", "1"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, ""));
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log() << sim.Log();
  const std::string marker = "keep-alives go to 127.0.0.1:";
  // The simulator's line may reach its log after the service's.
  ASSERT_TRUE(sim.WaitForLog(marker)) << sim.Log();
  std::string log = sim.Log();
  size_t at = log.find(marker);
  ASSERT_NE(at, std::string::npos) << log;
  const int port = atoi(log.c_str() + at + marker.size());

  int junk = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(junk, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // From the status server's own address (another port): the kernel drops
  // what comes from any other address before the service sees it.
  from.sin_addr.s_addr = htonl(0x7F000001);
  ASSERT_EQ(bind(junk, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(0x7F000001);
  const int answered = CountOf(sim.Log(), ": digest ok, sequence ok");
  // Junk keeps coming while two more requests are answered.
  for (int round = 0; round < 400 && CountOf(sim.Log(), ": digest ok, sequence ok") < answered + 2;
       ++round) {
    for (int i = 0; i < 20; ++i) {
      sendto(junk, "junk", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    poll(nullptr, 0, 10);
  }
  close(junk);
  EXPECT_GE(CountOf(sim.Log(), ": digest ok, sequence ok"), answered + 2) << sim.Log();
  EXPECT_LE(CountOf(run.log(), "Keep-Alive packet was not valid"), 1) << run.log();
  EXPECT_EQ(run.Stop(), 0) << run.log();
  // The repeats are counted, and told once when the session ends.
  EXPECT_EQ(CountOf(run.log(), "info: keep-alive: the failure logged last came "), 1) << run.log();
}

// Two "not logged in" probes in a row are a drop. Hooks see up, down with the
// cause, up again and down at the stop; notify sees READY, the states in
// words and STOPPING; none of them sees the password.
TEST(ServiceE2E, DigitalProbeDropRunsHooksAndNotifies) {
  SimProcess sim({"--user", std::string("bob:") + kPassword, "--ka-interval", "1", "--probe-down"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  NotifySocket notify(run.dir().path(), false);
  ASSERT_TRUE(notify.bound());
  std::string events = run.Path("events");
  std::string hook = run.dir().Write(
      "hook",
      "#!/bin/sh\n{ echo \"[$TOVRA_EVENT|$TOVRA_FAMILY|$TOVRA_USER|$TOVRA_REASON]\"; "
      "env; } >> " +
          events + "\n");
  chmod(hook.c_str(), 0700);
  run.Start(sim,
            run.ConfigText(sim, ServiceRun::kDigital,
                           "ProbeInterval = 1\nOnUp = " + hook + "\nOnDown = " + hook + "\n"),
            true, {{"NOTIFY_SOCKET", notify.env()}});
  ASSERT_TRUE(run.WaitLog("session dropped: the login probe said not logged in 2 times in a row"))
      << run.log() << sim.Log();
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n", 2)) << run.log();
  // The second session is the provider's second: the probe accepts it.
  ASSERT_TRUE(sim.WaitForLog("<- probe from", 1, WaitMs(10000))) << sim.Log();
  EXPECT_EQ(run.Stop(), 0) << run.log();
  EXPECT_EQ(CountOf(run.log(), "warning: session dropped"), 1) << run.log();
  EXPECT_EQ(CountOf(sim.Log(), "is logged in; keep-alives go to"), 2) << sim.Log();

  // Hooks run asynchronously: the last one may still be on its way.
  WaitForFile(
      events, [](const std::string& text) { return CountOf(text, "[") >= 4; }, WaitMs(10000));
  const std::string seen = ReadFile(events);
  size_t up = seen.find("[up|Digital|bob|logged in]");
  size_t drop = seen.find("[down|Digital|bob|dropped: the login probe said not logged in 2 times");
  size_t up_again = seen.find("[up|Digital|bob|logged in]", up + 1);
  size_t stopped = seen.find("[down|Digital|bob|stopped]");
  EXPECT_NE(up, std::string::npos) << seen;
  EXPECT_TRUE(drop != std::string::npos && drop > up) << seen;
  EXPECT_TRUE(up_again != std::string::npos && up_again > drop) << seen;
  EXPECT_TRUE(stopped != std::string::npos && stopped > up_again) << seen;
  EXPECT_EQ(seen.find("NOTIFY_SOCKET"), std::string::npos) << seen;
  ExpectNoPassword("hook environment", seen);

  std::vector<std::string> messages = notify.Messages();
  ASSERT_GE(messages.size(), 3u);
  // Ready as soon as the loop runs, before the network has said anything.
  EXPECT_EQ(messages[0], "READY=1\nSTATUS=logging in as bob");
  EXPECT_EQ(messages[1], "STATUS=logging in as bob (Digital)");
  EXPECT_EQ(messages[2], "STATUS=logged in as bob (Digital)");
  std::string all;
  for (const std::string& m : messages) all += m + "\n--\n";
  EXPECT_NE(all.find("STATUS=retrying in "), std::string::npos) << all;
  EXPECT_NE(all.find(": session dropped: the login probe said"), std::string::npos) << all;
  EXPECT_EQ(CountOf(all, "READY=1"), 1) << all;
  EXPECT_NE(messages.back().find("STOPPING=1"), std::string::npos) << all;
  ExpectNoPassword("notify messages", all);
}

// A Toshiba provider that forgets its sessions (as a restart does) is
// noticed by the probe and logged in to again; the password comes from
// standard input, and notify (with the watchdog) goes to an abstract socket.
TEST(ServiceE2E, ToshibaSessionSurvivesTheProviderForgettingIt) {
  SimProcess sim({"--family", "toshiba", "--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  NotifySocket notify(run.dir().path(), true);
  ASSERT_TRUE(notify.bound());
  run.Start(sim, run.ConfigText(sim, ServiceRun::kToshiba, "ProbeInterval = 1\n"), false,
            {{"NOTIFY_SOCKET", notify.env()}, {"WATCHDOG_USEC", "400000"}}, {"--password-stdin"});
  run.process().Send(std::string(kPassword) + "\n");
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Toshiba)\n")) << run.log() << sim.Log();
  // The first keep-alive shows the session up at the provider; the probe's
  // count of misses is the service machine's test.
  ASSERT_TRUE(sim.WaitForLog("keep-alive from", 1, WaitMs(10000))) << sim.Log();
  sim.process().Signal(SIGUSR1);
  ASSERT_TRUE(run.WaitLog("session dropped: the login probe said not logged in 2 times"))
      << run.log() << sim.Log();
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Toshiba)\n", 2)) << run.log() << sim.Log();
  EXPECT_EQ(run.Stop(), 0) << run.log();
  EXPECT_TRUE(sim.WaitForLog("session of \"bob\" ended")) << sim.Log();
  EXPECT_EQ(CountOf(sim.Log(), "\" is logged in from"), 2) << sim.Log();
  std::string all;
  for (const std::string& m : notify.Messages()) all += m + "\n";
  EXPECT_EQ(all.rfind("READY=1\nSTATUS=logging in as bob\n", 0), 0u) << all;
  EXPECT_NE(all.find("STATUS=logged in as bob (Toshiba)"), std::string::npos) << all;
  EXPECT_NE(all.find("WATCHDOG=1"), std::string::npos) << all;
  ExpectNoPassword("service log", run.log());
  ExpectNoPassword("simulator log", sim.Log());
}

// A reload tells the service manager it runs (RELOADING=1 with the monotonic
// time in microseconds, as the manager's own clock counts) and its end
// (READY=1), also when the new config is refused.
TEST(ServiceE2E, AReloadIsToldToTheServiceManager) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  NotifySocket notify(run.dir().path(), false);
  ASSERT_TRUE(notify.bound());
  const std::string config = run.ConfigText(sim, ServiceRun::kDigital, "");
  run.Start(sim, config, true, {{"NOTIFY_SOCKET", notify.env()}});
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log();
  for (const char* extra : {"", "no equals\n"}) {
    SCOPED_TRACE(extra);
    const size_t before = notify.Messages().size();
    run.dir().Write("tovra.conf", config + "PasswordFile = " + run.Path("pw") + "\n" + extra);
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    run.process().Signal(SIGHUP);
    ASSERT_TRUE(run.WaitLog(*extra == '\0' ? " reloaded\n" : "reload refused")) << run.log();
    // Other messages may come in between (the login's, told late): the
    // reload's two are looked for in order.
    const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
    size_t reloading = 0, ready = 0;
    std::vector<std::string> messages;
    notify.WaitUntil(
        [&](const std::vector<std::string>& got) {
          messages = got;
          reloading = ready = 0;
          for (size_t k = before; k < messages.size(); ++k) {
            if (reloading == 0 && messages[k].compare(0, prefix.size(), prefix) == 0) reloading = k;
            else if (reloading != 0 && messages[k].rfind("READY=1\n", 0) == 0) ready = k;
            if (ready != 0) break;
          }
          return ready != 0;
        },
        WaitMs(10000));
    ASSERT_NE(reloading, 0u);
    ASSERT_GT(ready, reloading);
    long long usec = atoll(messages[reloading].c_str() + prefix.size());
    long long start_usec = static_cast<long long>(start.tv_sec) * 1000000 + start.tv_nsec / 1000;
    EXPECT_GE(usec, start_usec);
    EXPECT_LT(usec, start_usec + 10LL * 1000000 * TimeScale());
    EXPECT_EQ(messages[ready].rfind("READY=1\nSTATUS=logged in as bob (Digital)", 0), 0u)
        << messages[ready];
  }
  EXPECT_EQ(run.Stop(), 0) << run.log();
}

// A refused login is retried no sooner than HoldOff on the program's own
// clock, timed in the provider's log; the password comes from the
// credentials folder. (The back-off's draws over many attempts are the
// service machine's test, on a stepped clock.)
TEST(ServiceE2E, RetriesArePacedByTheBackoffAndHoldOff) {
  SimProcess sim({"--user", std::string("bob:") + kPassword, "--refuse-logins", "1"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  std::string credentials = run.Path("credentials");
  mkdir(credentials.c_str(), 0700);
  std::string secret = credentials + "/tovra.password";
  {
    std::ofstream out(secret);
    out << kPassword << "\n";
  }
  chmod(secret.c_str(), 0400);
  // Times grow with a slow wrapper, and the allowance for when the
  // simulator logs each attempt with them.
  const double scale = TimeScale();
  const double hold_off = 1.2 * scale;
  // The login server is preset, so that every attempt is the same dialogue
  // and reaches the simulator the same short time after its start (a first
  // attempt that looked up names and asked the protocol server would start
  // the count late).
  run.Start(sim,
            run.ConfigText(
                sim, ServiceRun::kDigital,
                "LoginAddress = 127.0.0.1\nLoginPort = " + std::to_string(sim.Port("login")) +
                    "\nRetryMin = " + std::to_string(1 * scale) + "\nRetryMax = " +
                    std::to_string(1.5 * scale) + "\nHoldOff = " + std::to_string(hold_off) + "\n"),
            false, {{"CREDENTIALS_DIRECTORY", credentials}});
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log() << sim.Log();
  // The simulator's output is read by a thread of its own: wait for its
  // last line of the dialogue before reading the log.
  ASSERT_TRUE(sim.WaitForLog("\"bob\" is logged in", 1, WaitMs(10000))) << sim.Log();
  EXPECT_EQ(CountOf(run.log(), "(status 500); logging in again in "), 1) << run.log();
  std::vector<double> attempts = LogTimes(sim.Log(), "<- Login Request");
  ASSERT_EQ(attempts.size(), 2u) << sim.Log();
  EXPECT_EQ(CountOf(sim.Log(), "<- Protocol Request"), 0) << sim.Log();
  for (size_t i = 1; i < attempts.size(); ++i) {
    EXPECT_GE(attempts[i] - attempts[i - 1], hold_off - 0.05 * scale) << sim.Log();
  }
  EXPECT_EQ(run.Stop(), 0) << run.log();
}

// A provider that restarts forgets the session and is down for a while: the
// probe notices (after two probes, about 2 s), and the attempts while it is
// down come no closer than HoldOff, each logged with the dialogue's own
// cause, until one succeeds.
TEST(ServiceE2E, AProviderDownForAWhileIsRetriedAtTheBackoffsPace) {
  SimProcess sim({"--user", std::string("bob:") + kPassword, "--ka-interval", "1", "--restart-down",
                  std::to_string(3 * TimeScale())});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital,
                                "ProbeInterval = 1\nRetryMin = 1\nRetryMax = 1\n"));
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log() << sim.Log();
  sim.process().Signal(SIGHUP);
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n", 2)) << run.log() << sim.Log();
  EXPECT_EQ(run.Stop(), 0) << run.log();
  std::vector<double> refused = LogTimes(sim.Log(), "login     <- connection from");
  ASSERT_GE(refused.size(), 1u) << sim.Log();
  std::vector<double> attempts = refused;
  std::vector<double> granted = LogTimes(sim.Log(), "<- Login Request");
  ASSERT_EQ(granted.size(), 2u) << sim.Log();
  attempts.push_back(granted[1]);
  for (size_t i = 1; i < attempts.size(); ++i) {
    // HoldOff is 1 s, less a few ms for when the simulator logs each attempt.
    EXPECT_GE(attempts[i] - attempts[i - 1], 0.95) << sim.Log();
  }
  // The failure names the server and how the exchange ended, without -v.
  const std::string login = "daslogin." + std::string(SimProcess::kDomain) +
                            " (127.0.0.1:" + std::to_string(sim.Port("login")) + ")";
  // (Reset or closed: how the provider's end went away.)
  const std::string failed =
      "warning: login failed: Error while recieving response from "
      "login/logout server (-4): " +
      login + " ";
  const size_t at = run.log().find(failed);
  ASSERT_NE(at, std::string::npos) << run.log();
  EXPECT_NE(run.log().find(" the connection; logging in again in ", at), std::string::npos)
      << run.log();
}

// A Toshiba keep-alive that cannot be sent is a drop; with the address
// mended by a reload while the retry waits, one re-login brings keep-alives
// to the provider again.
TEST(ServiceE2E, ToshibaKeepAliveThatCannotBeSentIsADrop) {
  SimProcess sim({"--family", "toshiba", "--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  const std::string pacing = "RetryMin = 2\nRetryMax = 3\nHoldOff = 2\n";
  run.Start(sim,
            run.ConfigText(sim, ServiceRun::kToshiba, pacing + "KeepAliveAddress = 999.0.0.1\n"));
  ASSERT_TRUE(
      run.WaitLog("warning: session dropped: a keep-alive could not be sent: Error sending "
                  "KeepAlive packet (-4); logging in again in "))
      << run.log() << sim.Log();
  std::string mended = run.ConfigText(
      sim, ServiceRun::kToshiba,
      pacing + "KeepAliveAddress = 127.0.0.1\nPasswordFile = " + run.WritePassword() + "\n");
  run.dir().Write("tovra.conf", mended);
  run.process().Signal(SIGHUP);
  ASSERT_TRUE(run.WaitLog("notice: config " + run.config_path() + " reloaded")) << run.log();
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Toshiba)\n", 2)) << run.log();
  EXPECT_TRUE(sim.WaitForLog("keepalive <- keep-alive from", 1, WaitMs(10000))) << sim.Log();
  EXPECT_EQ(run.Stop(), 0) << run.log();
  EXPECT_EQ(CountOf(run.log(), "warning: session dropped"), 1) << run.log();
  EXPECT_EQ(CountOf(sim.Log(), "\" is logged in from"), 2) << sim.Log();
}

// A Toshiba keep-alive whose server's look-up goes unanswered is no drop: it
// is sent again soon, and a stop meanwhile logs the session off at the
// provider, which would keep it otherwise. A one-second look-up is enough
// (the resolver's tries over a longer wait are its own test).
TEST(ServiceE2E, ToshibaKeepAliveWhoseLookUpIsUnansweredIsNoDropAndAStopLogsOff) {
  SimProcess sim({"--family", "toshiba", "--user", std::string("bob:") + kPassword, "--silent-name",
                  "silentka"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(
      sim, run.ConfigText(sim, ServiceRun::kToshiba, "KeepAliveName = silentka\nDnsTimeout = 1\n"));
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Toshiba)\n")) << run.log() << sim.Log();
  ASSERT_TRUE(run.WaitLog("; sending again in 5 s")) << run.log() << sim.Log();
  EXPECT_EQ(run.Stop(), 0) << run.log();
  EXPECT_EQ(CountOf(run.log(), "session dropped"), 0) << run.log();
  EXPECT_EQ(CountOf(sim.Log(), "logout request"), 1) << sim.Log();
  EXPECT_TRUE(sim.WaitForLog("session of \"bob\" ended")) << sim.Log();
}

// Refusals that retrying cannot cure end the service after one attempt,
// each with its own exit status; so does a provider without a login protocol.
TEST(ServiceE2E, RefusalsThatRetryingCannotCureStopTheService) {
  const std::string long_name = "Username = " + std::string(120, 'b') + "\n";
  struct {
    std::vector<std::string> sim_args;
    ServiceRun::Family family;
    std::string extra;
    int status;
    const char* line;
    int attempts;
    const char* system;
  } const cases[] = {
      {{"--refuse-password"},
       ServiceRun::kDigital,
       "",
       3,
       "error: credentials refused: Password was not correct (status 2); not retrying",
       1,
       "a Digital system"},
      {{"--login-status", "4"},
       ServiceRun::kDigital,
       "",
       3,
       "error: credentials refused: ",
       1,
       "a Digital system"},
      {{"--login-status", "301"},
       ServiceRun::kDigital,
       "",
       4,
       "error: client version refused: ",
       1,
       "a Digital system"},
      {{"--login-status", "103"},
       ServiceRun::kDigital,
       "",
       4,
       "(status 103); not retrying",
       1,
       "a Digital system"},
      // The same refusals in the Protocol Response: no login is asked at all.
      {{"--protocol-status", "300"},
       ServiceRun::kDigital,
       "",
       4,
       "error: client version refused: Client is out of date (status 300); not retrying",
       0,
       "a Digital system"},
      {{"--protocol-status", "103"},
       ServiceRun::kDigital,
       "",
       4,
       "error: client version refused: Login client verion is not valid (status 103); not "
       "retrying",
       0,
       "a Digital system"},
      {{"--family", "toshiba", "--refuse-password"},
       ServiceRun::kToshiba,
       "",
       3,
       "error: credentials refused: Bad Username or Password (-6); not retrying",
       1,
       "a Toshiba system"},
      {{"--family", "toshiba"},
       ServiceRun::kToshiba,
       long_name,
       2,
       "error: cannot log in: Username and/or Password too long for the login request (-1)",
       0,
       "a Toshiba system"},
      {{"--family", "hp"},
       ServiceRun::kDigital,
       "",
       6,
       "error: the provider runs an HP system, which has no login protocol; not retrying",
       0,
       "an HP system"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--user", std::string("bob:") + kPassword};
    args.insert(args.end(), c.sim_args.begin(), c.sim_args.end());
    SimProcess sim(args);
    ASSERT_TRUE(sim.ready());
    ServiceRun run;
    run.Start(sim, run.ConfigText(sim, c.family, c.extra));
    EXPECT_EQ(run.process().Wait(WaitMs(15000)), c.status) << c.line << "\n" << run.log();
    EXPECT_NE(run.log().find(c.line), std::string::npos) << run.log();
    EXPECT_NE(run.log().find(std::string("info: the provider runs ") + c.system + "\n"),
              std::string::npos)
        << run.log();
    EXPECT_EQ(CountOf(sim.Log(), "<- Login Request") + CountOf(sim.Log(), "<- login request"),
              c.attempts)
        << sim.Log();
    ExpectNoPassword("service log", run.log());
  }
}

// --syslog sends the log to syslog(3): nothing reaches standard error, and
// the exit status is the same.
TEST(ServiceE2E, SyslogTakesTheLogInsteadOfStandardError) {
  SimProcess sim({"--user", std::string("bob:") + kPassword, "--refuse-password"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, ""), true, {}, {"--syslog"});
  EXPECT_EQ(run.process().Wait(WaitMs(15000)), 3) << run.log();
  EXPECT_EQ(run.log(), "");
  EXPECT_EQ(CountOf(sim.Log(), "<- Login Request"), 1) << sim.Log();
}

// Failures that may heal keep the service waiting for its next attempt: no
// family detected yet (the network may be coming up), and the provider's
// retry limit, which waits RetryMax. SIGTERM then ends it at once, with no
// logout.
TEST(ServiceE2E, WaitsForTheNextAttemptAfterFailuresThatMayHeal) {
  struct {
    std::vector<std::string> sim_args;
    const char* line;
  } const cases[] = {
      {{"--family", "none"}, "warning: no login method detected: "},
      {{"--login-status", "101"},
       "warning: login refused: Login retry limit exceeded (status 101); logging in again in "
       "120 s\n"},
      {{"--refuse-logins", "100"}, "(status 500); logging in again in "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--user", std::string("bob:") + kPassword};
    args.insert(args.end(), c.sim_args.begin(), c.sim_args.end());
    SimProcess sim(args);
    ASSERT_TRUE(sim.ready());
    ServiceRun run;
    run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, "RetryMin = 60\nRetryMax = 120\n"));
    ASSERT_TRUE(run.WaitLog(c.line)) << run.log() << sim.Log();
    EXPECT_EQ(run.Stop(), 0) << run.log();
    EXPECT_EQ(CountOf(sim.Log(), "Logout Request"), 0) << sim.Log();
    EXPECT_LE(CountOf(sim.Log(), "<- Login Request"), 1) << sim.Log();
  }
}

// A second stop signal while the logout on the way out waits for a silent
// server ends the process at once; a hook that overstays its time is killed.
TEST(ServiceE2E, ASecondSignalDuringTheLastLogoutLeavesAtOnce) {
  SimProcess sim({"--user", std::string("bob:") + kPassword, "--silent", "logout"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  std::string hook = run.dir().Write("hook", "#!/bin/sh\nexec sleep 30\n");
  chmod(hook.c_str(), 0700);
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital,
                                "ServerTimeout = 60\nHookTimeout = 0.3\nOnUp = " + hook + "\n"));
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log() << sim.Log();
  ASSERT_TRUE(run.WaitLog("still runs after 0.3 s: killed")) << run.log();
  ASSERT_TRUE(run.WaitLog("ended by signal 9")) << run.log();
  run.process().Signal(SIGTERM);
  ASSERT_TRUE(sim.WaitForLog("<- Logout Request", 1, WaitMs(10000))) << sim.Log();
  // The status is that of a process the second signal ended: the logout
  // did not finish.
  run.process().Signal(SIGINT);
  EXPECT_EQ(run.process().Wait(WaitMs(5000)), 128 + SIGINT) << run.log();
  EXPECT_NE(run.log().find("second stop signal: leaving without waiting for the logout"),
            std::string::npos)
      << run.log();
}

// SIGTERM while a login attempt waits for a silent login server: the service
// ends with 0 once the attempt gives up, within its ServerTimeout bound, and
// with nothing to log off.
TEST(ServiceE2E, AStopSignalDuringALoginAttemptEndsTheServiceWhenItEnds) {
  SimProcess sim({"--user", std::string("bob:") + kPassword, "--silent", "login"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, "ServerTimeout = 1\n"));
  ASSERT_TRUE(sim.WaitForLog("silent: no answer", 1, WaitMs(10000))) << sim.Log() << run.log();
  run.process().Signal(SIGTERM);
  EXPECT_EQ(run.process().Wait(WaitMs(10000)), 0) << run.log();
  EXPECT_NE(run.log().find("stopping when the login attempt ends"), std::string::npos) << run.log();
  EXPECT_NE(run.log().find("stopped (exit status 0)"), std::string::npos) << run.log();
  EXPECT_EQ(CountOf(sim.Log(), "Logout Request"), 0) << sim.Log();
  EXPECT_EQ(CountOf(sim.Log(), "<- Login Request"), 1) << sim.Log();
}

// When standard error is the journal (JOURNAL_STREAM names it), every line
// carries its syslog priority.
TEST(ServiceE2E, LinesToTheJournalCarryTheirPriority) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  std::string config = run.dir().Write(
      "journal.conf",
      run.ConfigText(sim, ServiceRun::kDigital,
                     "LogoutTimeout = soon\nPasswordFile = " + run.WritePassword() + "\n"));
  // The shell names its own standard error, the pipe the test reads, then
  // becomes tovra.
  std::vector<std::string> argv = {
      "/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$@\"", "sh"};
  for (const std::string& word : TovraCommand()) argv.push_back(word);
  argv.insert(argv.end(), {"--service", "--config", config});
  std::map<std::string, std::string> env = sim.ClientEnv();
  env["RUNTIME_DIRECTORY"] = run.dir().path();
  env["NOTIFY_SOCKET"] = "";
  env["CREDENTIALS_DIRECTORY"] = "";
  ChildProcess tovra(argv, env);
  ASSERT_TRUE(tovra.WaitForErrors("<5>notice: logged in as bob (Digital)\n", 1, WaitMs(15000)))
      << tovra.Errors();
  EXPECT_EQ(tovra.Errors().rfind("<6>info: ", 0), 0u) << tovra.Errors();
  // A value that a number is read from, and that reads as none, is stored as
  // set stores it, with a warning.
  EXPECT_NE(
      tovra.Errors().find("<4>warning: config: " + config +
                          ":10: LogoutTimeout is read as a number, and \"soon\" is not one\n"),
      std::string::npos)
      << tovra.Errors();
  tovra.Signal(SIGTERM);
  EXPECT_EQ(tovra.Wait(WaitMs(15000)), 0) << tovra.Errors();
  EXPECT_NE(tovra.Errors().find("<5>notice: stopped (exit status 0)\n"), std::string::npos)
      << tovra.Errors();
}

// A hook that another user may change is not run: the service would run
// their program with its own rights. The session goes on.
TEST(ServiceE2E, AHookOthersMayChangeIsNotRun) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  std::string marker = run.Path("ran");
  std::string hook = run.dir().Write("hook", "#!/bin/sh\ntouch " + marker + "\n");
  chmod(hook.c_str(), 0777);
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, "OnUp = " + hook + "\n"));
  ASSERT_TRUE(run.WaitLog("error: hook " + hook +
                          " not run for up: writable by group or "
                          "others; run chmod go-w " +
                          hook + "\n"))
      << run.log();
  EXPECT_NE(run.log().find("notice: logged in as bob (Digital)\n"), std::string::npos);
  EXPECT_EQ(run.Stop(), 0) << run.log();
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

// A hook in a folder that another user may write is theirs to swap: with a
// symbolic link swapped between the service's own program and theirs as
// fast as it goes, neither is run, and the log says why. A hook named by a
// symbolic link is not run either, even in a private folder: what runs is
// the file opened and checked.
TEST(ServiceE2E, AHookInAFolderOthersMayWriteIsNotRunWhateverIsSwappedIn) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  const std::string folder = run.Path("hooks");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  std::string good = run.dir().Write("good", "#!/bin/sh\ntouch " + run.Path("good-ran") + "\n");
  std::string evil = run.dir().Write("evil", "#!/bin/sh\ntouch " + run.Path("evil-ran") + "\n");
  chmod(good.c_str(), 0700);
  chmod(evil.c_str(), 0700);
  const std::string hook = folder + "/hook";
  ASSERT_EQ(symlink(good.c_str(), hook.c_str()), 0);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const std::string next = folder + "/next";
    for (int i = 0; !done; ++i) {
      unlink(next.c_str());
      if (symlink((i % 2 != 0 ? good : evil).c_str(), next.c_str()) == 0) {
        rename(next.c_str(), hook.c_str());
      }
    }
  });
  const std::string link = run.Path("link");
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital,
                                "OnUp = " + hook + "\nOnDown = " + link + "\n"));
  const std::string refused = "error: hook " + hook + " not run for up: folder " + folder +
                              " is writable by group or others (mode 0777); run chmod go-w " +
                              folder + "\n";
  bool seen = run.WaitLog(refused);
  EXPECT_EQ(run.Stop(), 0) << run.log();
  done = true;
  swapper.join();
  EXPECT_TRUE(seen) << run.log();
  EXPECT_NE(run.log().find("error: hook " + link +
                           " not run for down: a symbolic link; name the program itself\n"),
            std::string::npos)
      << run.log();
  EXPECT_EQ(CountOf(run.log(), "hook " + hook + " started"), 0) << run.log();
  EXPECT_NE(access(run.Path("evil-ran").c_str(), F_OK), 0);
  EXPECT_NE(access(run.Path("good-ran").c_str(), F_OK), 0);
}

// Password files and configs that cannot be trusted or read end the service
// with status 2 before anything is sent.
TEST(ServiceE2E, UntrustedPasswordFilesAndBadConfigsStopBeforeAnythingIsSent) {
  SimProcess sim({"--user", std::string("bob:") + kPassword});
  ASSERT_TRUE(sim.ready());
  struct {
    const char* name;
    mode_t mode;
    bool link;
    const char* extra;
    const char* line;
  } const cases[] = {
      {"mode 0644", 0644, false, "", "readable or writable by group or others; run chmod 600 "},
      {"mode 0620", 0620, false, "", "; run chmod 600 "},
      {"a symbolic link", 0600, true, "", "is a symbolic link"},
      {"a typo in the config", 0600, false, "retrymax = 3\n",
       ":10: unknown name 'retrymax'; did you mean 'RetryMax'?"},
      {"a password in the config", 0600, false, "Password = x\n",
       "Password is not taken from a config file"},
      {"a DNS wait the resolver cannot take", 0600, false, "DnsTimeout = 90\n",
       ":10: DnsTimeout wants 1 to 30 seconds"},
      {"a HoldOff that would hammer the provider", 0600, false, "HoldOff = 0.3\n",
       "error: config: PATH:10: HoldOff is 0.3 s, below the floor of 1 s\n"},
      {"a probe that would hammer the provider", 0600, false, "ProbeInterval = 0.001\n",
       ":10: ProbeInterval is 0.001 s, below the floor of 1 s (0 turns the probe off)\n"},
  };
  for (const auto& c : cases) {
    ServiceRun run;
    std::string password = run.WritePassword(c.mode);
    std::string named = password;
    if (c.link) {
      named = run.Path("link");
      ASSERT_EQ(symlink(password.c_str(), named.c_str()), 0);
    }
    run.Start(
        sim, run.ConfigText(sim, ServiceRun::kDigital, c.extra) + "PasswordFile = " + named + "\n");
    EXPECT_EQ(run.process().Wait(WaitMs(15000)), 2) << c.name << "\n" << run.log();
    std::string line = c.line;
    if (line.find("PATH") != std::string::npos)
      line.replace(line.find("PATH"), 4, run.config_path());
    EXPECT_NE(run.log().find(line), std::string::npos) << c.name << "\n" << run.log();
    ExpectNoPassword(c.name, run.log());
  }
  // Every fault is a log line of its own, each naming its file and line.
  ServiceRun faults;
  faults.Start(sim, faults.ConfigText(sim, ServiceRun::kDigital, "retrymax = 3\nno equals\n"));
  EXPECT_EQ(faults.process().Wait(WaitMs(15000)), 2) << faults.log();
  const std::string at = "error: config: " + faults.config_path();
  EXPECT_NE(faults.log().find(at + ":10: unknown name 'retrymax'; did you mean 'RetryMax'?\n"),
            std::string::npos)
      << faults.log();
  EXPECT_NE(faults.log().find(" " + at + ":11: expected Name = value\n"), std::string::npos)
      << faults.log();
  ServiceRun none;
  none.Start(sim, none.ConfigText(sim, ServiceRun::kDigital, ""), false);
  EXPECT_EQ(none.process().Wait(WaitMs(15000)), 2) << none.log();
  EXPECT_NE(none.log().find("error: password: no password: set PasswordFile"), std::string::npos)
      << none.log();
  EXPECT_EQ(CountOf(sim.Log(), "dns  "), 0) << sim.Log();
  EXPECT_EQ(CountOf(sim.Log(), "query"), 0) << sim.Log();
}

}  // namespace

namespace {

std::vector<std::string> CtlArgs(ServiceRun& run, const std::vector<std::string>& words) {
  std::vector<std::string> argv = {TOVRA_CTL_BINARY};
  PrefixEmulator(argv);
  argv.insert(argv.end(), {"--socket", run.ControlSocket()});
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

// A provider that restarts is noticed after one and a half of its request
// intervals, not after SessionTimeout: the early probe's "not logged in" is
// a drop at once. Three requests are the fewest that teach the interval
// (what the probe makes of more is the service machine's test).
TEST(ServiceE2E, AProviderRestartIsNoticedByTheEarlyProbe) {
  SimProcess sim(
      {"--user", std::string("bob:") + kPassword, "--ka-interval", "1", "--restart-down", "0.3"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(sim,
            run.ConfigText(sim, ServiceRun::kDigital, "ProbeInterval = 60\nSessionTimeout = 60\n"));
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log() << sim.Log();
  ASSERT_TRUE(sim.WaitForLog(": digest ok, sequence ok", 3, WaitMs(10000))) << sim.Log();
  sim.process().Signal(SIGHUP);
  ASSERT_TRUE(run.WaitLog("warning: session dropped: the login probe said not logged in after "))
      << run.log() << sim.Log();
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n", 2)) << run.log() << sim.Log();
  EXPECT_EQ(CountOf(run.log(), "no Keep-Alive Request for"), 0) << run.log();
  EXPECT_EQ(run.Stop(), 0) << run.log();
}

// While a logout waits for a late server, another client's status is
// answered at once (the session still open), so are the status server's
// Keep-Alive Requests, and the logout's own client gets its answer when the
// logout has ended.
TEST(ServiceE2E, OtherClientsAreAnsweredWhileALogoutWaits) {
  const std::string delay = std::to_string(3 * TimeScale());
  SimProcess sim(
      {"--user", std::string("bob:") + kPassword, "--ka-interval", "1", "--logout-delay", delay});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, "ServerTimeout = 30\n"));
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log() << sim.Log();
  ChildProcess logout(CtlArgs(run, {"logout"}), {});
  ASSERT_TRUE(sim.WaitForLog("delayed: answering in", 1, WaitMs(10000))) << sim.Log();
  const int answered = CountOf(sim.Log(), "digest ok");
  ChildProcess status(CtlArgs(run, {"--json", "status"}), {});
  EXPECT_EQ(status.Wait(WaitMs(10000)), 0) << status.Errors();
  EXPECT_NE(status.Output().find("\"state\":\"logged-in\""), std::string::npos) << status.Output();
  EXPECT_EQ(logout.Output(), "") << "the logout's client is answered when the logout ends";
  EXPECT_EQ(logout.Wait(WaitMs(20000)), 0) << logout.Errors();
  EXPECT_EQ(logout.Output(), "logged out\n");
  // A request a second, for the whole of the logout's wait.
  EXPECT_GE(CountOf(sim.Log(), "digest ok") - answered, 2 * TimeScale()) << sim.Log();
  EXPECT_EQ(run.Stop(), 0) << run.log();
}

// A stop ends within StopTimeout whatever the logout server does, and an
// OnDown hook that overstays the budget is killed with its process group:
// no hook outlives the service.
TEST(ServiceE2E, AStopEndsWithinStopTimeoutAndTakesItsHooksAlong) {
  {
    SimProcess sim({"--user", std::string("bob:") + kPassword, "--silent", "logout"});
    ASSERT_TRUE(sim.ready());
    ServiceRun run;
    run.Start(sim,
              run.ConfigText(sim, ServiceRun::kDigital, "ServerTimeout = 60\nStopTimeout = 1\n"));
    ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log() << sim.Log();
    run.process().Signal(SIGTERM);
    // One ServerTimeout of the silent logout is a minute.
    EXPECT_EQ(run.process().Wait(WaitMs(20000)), 0) << run.log();
    EXPECT_NE(run.log().find("the stop did not end within StopTimeout (1 s): leaving now"),
              std::string::npos)
        << run.log();
    struct stat st {};
    EXPECT_NE(lstat(run.ControlSocket().c_str(), &st), 0) << "the socket outlived the service";
  }
  {
    SimProcess sim({"--user", std::string("bob:") + kPassword});
    ASSERT_TRUE(sim.ready());
    ServiceRun run;
    std::string pid_file = run.Path("hook.pid");
    std::string hook = run.dir().Write(
        "hook", "#!/bin/sh\n[ \"$TOVRA_EVENT\" = down ] || exit 0\necho $$ > " + pid_file +
                    ".new\nmv " + pid_file + ".new " + pid_file + "\nexec sleep 60\n");
    chmod(hook.c_str(), 0700);
    // Time enough for the hook to start (and note its pid) under an emulator.
    run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital,
                                  "StopTimeout = " + std::to_string(2 * TimeScale()) +
                                      "\nHookTimeout = 60\nOnDown = " + hook + "\n"));
    ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log() << sim.Log();
    run.process().Signal(SIGTERM);
    EXPECT_EQ(run.process().Wait(WaitMs(20000)), 0) << run.log();
    std::string pid_text = ReadFile(pid_file);
    ASSERT_FALSE(pid_text.empty()) << run.log();
    const pid_t pid = static_cast<pid_t>(atoi(pid_text.c_str()));
    EXPECT_NE(kill(pid, 0), 0) << "the hook outlived the service";
    EXPECT_NE(run.log().find(") still runs as the service ends: killed"), std::string::npos)
        << run.log();
  }
}

// A status server whose name does not resolve: the look-up runs once, on the
// worker at the login; the Keep-Alive Requests that come meanwhile start
// none, and the fault is logged once.
TEST(ServiceE2E, AFailedStatusServerLookUpIsRememberedUntilTheNextLogin) {
  SimProcess sim({"--user", std::string("bob:") + kPassword, "--ka-interval", "1", "--silent-name",
                  "dasstatus"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  run.Start(sim,
            run.ConfigText(sim, ServiceRun::kDigital, "DnsTimeout = 1\nSessionTimeout = 60\n"));
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n", 1, 30000))
      << run.log() << sim.Log();
  const int lookups = CountOf(sim.Log(), "dasstatus");
  EXPECT_GT(lookups, 0) << sim.Log();
  const int sent = CountOf(sim.Log(), "-> Keep-Alive Request to");
  ASSERT_TRUE(sim.WaitForLog("-> Keep-Alive Request to", sent + 2, WaitMs(10000))) << sim.Log();
  ASSERT_TRUE(run.WaitLog("info: keep-alive: Unable to locate StatusAddress (-2)")) << run.log();
  EXPECT_EQ(CountOf(sim.Log(), "dasstatus"), lookups) << sim.Log();
  EXPECT_EQ(CountOf(run.log(), "Unable to locate StatusAddress"), 1) << run.log();
  EXPECT_EQ(run.Stop(), 0) << run.log();
}

// A reload that changes the user logs the old session off as its own user
// (the provider ends bob's session, not alice's), then logs in as the new
// one; the status shows whose session it reports throughout.
TEST(ServiceE2E, AReloadThatChangesTheUserLogsTheOldSessionOffFirst) {
  SimProcess sim({"--user", std::string("bob:") + kPassword, "--user",
                  std::string("alice:") + kPassword, "--ka-interval", "1"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  const std::string config = run.ConfigText(sim, ServiceRun::kDigital, "");
  run.Start(sim, config);
  ASSERT_TRUE(run.WaitLog("notice: logged in as bob (Digital)\n")) << run.log() << sim.Log();
  std::string text = config;
  text.replace(text.find("Username = bob"), 14, "Username = alice");
  run.dir().Write("tovra.conf", text + "PasswordFile = " + run.Path("pw") + "\n");
  run.process().Signal(SIGHUP);
  ASSERT_TRUE(run.WaitLog("notice: logged in as alice (Digital)\n")) << run.log() << sim.Log();
  EXPECT_NE(
      run.log().find("notice: Username changed: logging off as bob, then logging in as alice"),
      std::string::npos)
      << run.log();
  EXPECT_NE(run.log().find("notice: logged out as bob (Digital)"), std::string::npos) << run.log();
  EXPECT_TRUE(sim.WaitForLog("session of \"bob\" ended", 1, WaitMs(10000))) << sim.Log();
  EXPECT_EQ(CountOf(sim.Log(), "session of \"alice\" ended"), 0) << sim.Log();
  ChildProcess status(CtlArgs(run, {"--json", "status"}), {});
  EXPECT_EQ(status.Wait(WaitMs(10000)), 0) << status.Errors();
  EXPECT_NE(status.Output().find("\"user\":\"alice\""), std::string::npos) << status.Output();
  EXPECT_EQ(run.Stop(), 0) << run.log();
}

// READY=1 goes out once the config is read and the loop runs, while the name
// server is still silent; a stop during that detection ends at once.
TEST(ServiceE2E, ReadyAtOnceAndAStopDuringDetectionEndsAtOnce) {
  SimProcess sim({"--user", std::string("bob:") + kPassword, "--silent", "dns"});
  ASSERT_TRUE(sim.ready());
  ServiceRun run;
  NotifySocket notify(run.dir().path(), false);
  ASSERT_TRUE(notify.bound());
  run.Start(sim, run.ConfigText(sim, ServiceRun::kDigital, "DnsTimeout = 30\n"), true,
            {{"NOTIFY_SOCKET", notify.env()}});
  ASSERT_TRUE(sim.WaitForLog("silent: not sent", 1, WaitMs(10000))) << sim.Log() << run.log();
  notify.WaitUntil([](const std::vector<std::string>& got) { return !got.empty(); }, WaitMs(10000));
  const std::vector<std::string> messages = notify.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], "READY=1\nSTATUS=logging in as bob");
  run.process().Signal(SIGTERM);
  // The look-up alone waits 30 s for its answer.
  EXPECT_EQ(run.process().Wait(WaitMs(10000)), 0) << run.log();
  EXPECT_NE(run.log().find("notice: stopped (exit status 0)"), std::string::npos) << run.log();
}

}  // namespace
