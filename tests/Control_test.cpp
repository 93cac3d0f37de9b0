// The control socket: request words, where it listens, who may use it, and
// what hostile clients cannot do to it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "service/ControlServer.h"
#include "common/JsonReader.h"
#include "tests/FakeControl.h"
#include "tests/SimProcess.h"
#include "tests/TovraProcess.h"

using common::ControlCommand;
using service::ControlServer;

namespace {

std::string Exchange(const std::string& path, const std::string& bytes) {
  return ExchangeBytes(path, bytes, 10000 * TimeScale());
}

/// What the peer sends up to its first newline (the newline included), or
/// all it sent before it closed or the time ran out.
std::string FirstLine(int fd, int timeout_ms) {
  std::string line;
  const long long end = platform::MonotonicMs() + timeout_ms;
  while (line.find('\n') == std::string::npos) {
    const long long left = end - platform::MonotonicMs();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char byte;
    if (read(fd, &byte, 1) != 1) break;
    line += byte;
  }
  return line;
}

/// The error text of a reply line (its newline allowed).
std::string ErrorOf(std::string reply) {
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  JsonValue v;
  if (!ParseJson(reply.data(), reply.size(), &v)) return "<not JSON: " + reply + ">";
  const JsonValue* ok = v.Get("ok");
  const JsonValue* error = v.Get("error");
  if (ok == nullptr || ok->kind != JsonValue::kBool || ok->boolean || error == nullptr) {
    return "<no error: " + reply + ">";
  }
  return error->text;
}

}  // namespace

TEST(ControlRequest, WordsAndWhatIsRefused) {
  const struct {
    std::string line;
    ControlCommand command;
  } cases[] = {
      {"status", ControlCommand::kStatus},
      {"login", ControlCommand::kLogin},
      {"logout", ControlCommand::kLogout},
      {"reload", ControlCommand::kReload},
      {"stop", ControlCommand::kStop},
      {"  status\t", ControlCommand::kStatus},
      {"stop\r", ControlCommand::kStop},
      {"", ControlCommand::kInvalid},
      {" \t", ControlCommand::kInvalid},
      {"\r", ControlCommand::kInvalid},
      {"STATUS", ControlCommand::kInvalid},
      {"status now", ControlCommand::kInvalid},
      {"stat", ControlCommand::kInvalid},
      {"statuss", ControlCommand::kInvalid},
      {std::string("status\0", 7), ControlCommand::kInvalid},
      {std::string("\0status", 7), ControlCommand::kInvalid},
      {"st\xc3\xa4tus", ControlCommand::kInvalid},
      {"status\r\r", ControlCommand::kInvalid},
      {std::string(250, ' ') + "stop", ControlCommand::kStop},     // 254 bytes
      {std::string(253, ' ') + "stop", ControlCommand::kInvalid},  // 257 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    common::ControlRequest r = common::ParseControlRequest(c.line.data(), c.line.size());
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.error == nullptr, c.command != ControlCommand::kInvalid);
  }
  EXPECT_STREQ(common::ParseControlRequest("", 0).error, "empty request");
  EXPECT_STREQ(common::ParseControlRequest(std::string(257, 'x').data(), 257).error,
               "request too long");
}

TEST(ControlRequest, SocketPathFollowsSettingThenEnvironment) {
  const struct {
    std::string setting;
    const char* runtime;
    const char* xdg;
    bool root;
    std::string path;  // "" off or nowhere
  } cases[] = {
      {"", "/run/tovra", "/run/user/1000", true, "/run/tovra/tovra.sock"},
      {"", "/run/tovra:/run/other", nullptr, false, "/run/tovra/tovra.sock"},
      {"", nullptr, "/run/user/0", true, "/run/tovra/tovra.sock"},
      {"", "", "/run/user/0", true, "/run/tovra/tovra.sock"},
      {"", nullptr, "/run/user/1000", false, "/run/user/1000/tovra.sock"},
      {"", nullptr, nullptr, false, ""},
      {"", "relative", "also/relative", false, ""},
      {"/srv/ctl.sock", "/run/tovra", "/run/user/1000", true, "/srv/ctl.sock"},
      {"none", "/run/tovra", "/run/user/1000", true, ""},
      {"ctl.sock", nullptr, "/run/user/1000", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting + " " + (c.runtime ? c.runtime : "-") + " " + (c.xdg ? c.xdg : "-"));
    std::string why;
    std::string path = common::ControlSocketPath({c.setting, c.runtime, c.xdg, c.root}, &why);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(why.empty(), !c.path.empty());
  }
}

TEST(ControlServer, ServesOneLineInAPrivateFileAndRemovesIt) {
  TempDir dir;
  const std::string path = dir.path() + "/run/tovra.sock";  // run/ does not exist yet
  ServedControl served;
  std::string error;
  ASSERT_TRUE(served.Start(path, &error)) << error;
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((dir.path() + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  std::string reply;
  ASSERT_EQ(common::ControlExchange(path, "status", 10000 * TimeScale(), &reply, &error), 0)
      << error;
  EXPECT_EQ(reply, "{\"ok\":true,\"request\":\"status\"}");
  // One request, one reply: the connection is closed after it.
  EXPECT_EQ(Exchange(path, "stop\nstatus\n"), "{\"ok\":true,\"request\":\"stop\"}\n");
  // The end of the input ends a line too.
  EXPECT_EQ(Exchange(path, "reload"), "{\"ok\":true,\"request\":\"reload\"}\n");

  served.Stop();
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file outlived the server";
  EXPECT_EQ(common::ControlExchange(path, "status", 1000, &reply, &error), -1);
}

TEST(ControlServer, RefusesUnsafePlacesAndLiveSockets) {
  TempDir dir;
  std::string error;
  {
    // A folder others may write into: anybody could replace the socket.
    std::string open_dir = dir.path() + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 01777), 0);
    ControlServer server(nullptr, [](int, const std::string&) {});
    EXPECT_FALSE(server.Open(open_dir + "/tovra.sock", &error));
    EXPECT_NE(error.find("is writable by others (mode 1777)"), std::string::npos) << error;
    EXPECT_NE(error.find("chmod 700 " + open_dir), std::string::npos) << error;
    ASSERT_EQ(chmod(open_dir.c_str(), 0770), 0);
    EXPECT_FALSE(server.Open(open_dir + "/tovra.sock", &error));
    // A private folder inside one that anybody may write without the sticky bit.
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((open_dir + "/private").c_str(), 0700), 0);
    EXPECT_FALSE(server.Open(open_dir + "/private/tovra.sock", &error));
    EXPECT_EQ(error, "folder " + open_dir +
                         " above the control socket is writable by anybody (mode 0777); "
                         "choose another ControlSocket");
    // Nor is a missing folder made there.
    EXPECT_FALSE(server.Open(open_dir + "/made/tovra.sock", &error));
    struct stat made {};
    EXPECT_NE(stat((open_dir + "/made").c_str(), &made), 0);
    // The sticky bit (as on /tmp) keeps others from moving it.
    ASSERT_EQ(chmod(open_dir.c_str(), 01777), 0);
    EXPECT_TRUE(server.Open(open_dir + "/private/tovra.sock", &error)) << error;
    server.Close();
  }
  {
    // A file that is not a socket is never removed.
    std::string file = dir.Write("plain", "keep me");
    ControlServer server(nullptr, [](int, const std::string&) {});
    EXPECT_FALSE(server.Open(file, &error));
    EXPECT_NE(error.find("exists and is not a socket"), std::string::npos) << error;
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    std::string too_long = "/" + std::string(120, 'x');
    EXPECT_FALSE(server.Open(too_long, &error));
    EXPECT_NE(error.find("longer than 107 bytes"), std::string::npos) << error;
  }
  if (geteuid() == 0) {
    std::string theirs = dir.path() + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    ControlServer server(nullptr, [](int, const std::string&) {});
    EXPECT_FALSE(server.Open(theirs + "/tovra.sock", &error));
    EXPECT_NE(error.find("belongs to uid 65534"), std::string::npos) << error;
  }

  const std::string path = dir.path() + "/tovra.sock";
  {
    // The file a crashed run leaves: bound, then never unlinked.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
  }
  ServedControl first;
  ASSERT_TRUE(first.Start(path, &error)) << error;
  EXPECT_NE(first.Logged().find("control: replaced the stale socket " + path), std::string::npos);
  ServedControl second;
  EXPECT_FALSE(second.Start(path, &error));
  EXPECT_EQ(error, "another service answers on the control socket " + path);
  // The refused second server left the first one's socket alone.
  EXPECT_EQ(Exchange(path, "status\n"), "{\"ok\":true,\"request\":\"status\"}\n");
}

TEST(ControlServer, HostileClientsGetAnErrorAndLeaveItAnswering) {
  TempDir dir;
  const std::string path = dir.path() + "/tovra.sock";
  ServedControl served;
  std::string error;
  ASSERT_TRUE(served.Start(path, &error)) << error;

  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"\n", "empty request"},
      {"\r\n", "empty request"},
      {std::string("sta\0tus\n", 8), "unknown request; try status, login, logout, reload or stop"},
      {"st\xff\xfe\n", "unknown request; try status, login, logout, reload or stop"},
      {"\"},{\"ok\":true\n", "unknown request; try status, login, logout, reload or stop"},
      {std::string(257, 'a') + "\n", "request too long"},
      {std::string(64 * 1024, 's'), "request too long"},  // no newline at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string reply = Exchange(path, c.bytes);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), '\n');
    EXPECT_EQ(ErrorOf(reply), c.error);
  }
  EXPECT_EQ(served.handled(), 0);
  EXPECT_NE(served.Logged().find("control: dropped a request line longer than 256 bytes"),
            std::string::npos);
  EXPECT_EQ(Exchange(path, "status\n"), "{\"ok\":true,\"request\":\"status\"}\n");
  EXPECT_EQ(served.handled(), 1);
}

// Clients that never write fill the table; a client that asks is served all
// the same once the oldest silent one's grace is over, that one dropped
// without a word to make room, and the rest dropped once their time is up.
// The loop is turned by hand on a stepped clock: the grace and the time-out
// are the real ones and pass in no time.
TEST(ControlServer, SilentClientsGiveWayAndTimeOut) {
  TempDir dir;
  const std::string path = dir.path() + "/tovra.sock";
  service::SteppedClock clock;
  service::EventLoop loop(clock);
  std::string logged;
  int handled = 0;
  ControlServer::Limits limits;
  ControlServer server(
      [&](ControlCommand, uid_t) {
        ++handled;
        return std::string("{\"ok\":true}");
      },
      [&](int, const std::string& line) { logged += line + "\n"; }, limits);
  server.Attach(&loop);
  std::string error;
  ASSERT_TRUE(server.Open(path, &error)) << error;
  // Whether the peer has sent anything or closed fd (read nothing of it).
  auto heard = [](int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  };

  std::vector<int> silent;
  for (size_t i = 0; i < limits.max_clients; ++i) {
    silent.push_back(ConnectUnix(path));
    ASSERT_GE(silent.back(), 0);
  }
  for (int i = 0; i < 20 && server.ClientCount() < limits.max_clients; ++i) loop.Turn(0);
  ASSERT_EQ(server.ClientCount(), limits.max_clients);
  const int asking = ConnectUnix(path);
  ASSERT_GE(asking, 0);
  ASSERT_EQ(write(asking, "status\n", 7), 7);
  loop.Turn(0);
  EXPECT_FALSE(heard(asking)) << "answered within the silent clients' grace";
  EXPECT_EQ(handled, 0);

  clock.Advance(limits.eviction_grace_ms);
  loop.Turn(0);
  EXPECT_EQ(ReadAll(asking, 10000 * TimeScale()), "{\"ok\":true}\n");
  EXPECT_EQ(ReadAll(silent[0], 10000 * TimeScale()), "");  // the oldest, without a word
  EXPECT_EQ(handled, 1);
  for (size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(heard(silent[i])) << i;

  clock.Advance(limits.client_timeout_ms - limits.eviction_grace_ms - 1);
  loop.Turn(0);
  EXPECT_EQ(server.ClientCount(), silent.size() - 1) << "dropped before their time";
  clock.Advance(1);
  loop.Turn(0);
  EXPECT_EQ(server.ClientCount(), 0u);
  for (size_t i = 1; i < silent.size(); ++i) {
    EXPECT_EQ(ReadAll(silent[i], 10000 * TimeScale()), "") << i;  // dropped without a word
  }
  EXPECT_NE(logged.find("control: dropped the oldest client without a request line"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("control: dropped a client that sent no request line within 2 s"),
            std::string::npos)
      << logged;
  for (int fd : silent) close(fd);
  close(asking);
}

TEST(ControlServer, OtherUsersAreRefusedAndLogged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // others may reach the socket's folder
  const std::string path = dir.path() + "/tovra.sock";
  ServedControl served;
  std::string error;
  ASSERT_TRUE(served.Start(path, &error)) << error;
  // Mode 0600 already keeps others out; open it up to see SO_PEERCRED act.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);

  ChildReport child = RunInChild([&](int report) {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 3;
    int fd = ConnectUnix(path);
    if (fd < 0) return 4;
    ssize_t n = send(fd, "stop\n", 5, MSG_NOSIGNAL);
    (void)n;
    std::string reply = ReadAll(fd, 10000);
    n = write(report, reply.data(), reply.size());
    return 0;
  });
  ASSERT_EQ(child.exit_status, 0);
  const std::string& reply = child.text;
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(ErrorOf(reply), "permission denied: this user may not control the service");
  EXPECT_EQ(served.handled(), 0);
  EXPECT_NE(served.Logged().find("control: refused a client of uid 65534 (pid "), std::string::npos)
      << served.Logged();
}

// A service whose listen queue is full is busy, not absent: the client asks
// again until its time is up instead of calling it gone at once.
TEST(ControlServer, AClientWaitsForAFullListenQueue) {
  TempDir dir;
  const std::string path = dir.path() + "/full.sock";
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  // Fill the queue: connections nobody accepts.
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      break;
    }
    queued.push_back(fd);
  }
  std::string reply, error;
  // The wait is the kernel's, in connect, so it takes real time: a short one.
  constexpr int kTimeoutMs = 30;
  long long start = platform::MonotonicMs();
  EXPECT_EQ(common::ControlExchange(path, "status", kTimeoutMs, &reply, &error), -2);
  EXPECT_EQ(error, "the service did not accept the connection in time");
  EXPECT_GE(platform::MonotonicMs() - start, kTimeoutMs);
  for (int fd : queued) close(fd);
  close(listener);
}

// Watchers stay connected and take every pushed line; a watcher that does
// not read is dropped with a log line, the one that reads loses nothing,
// requests go on being answered, and watchers beyond the limit are refused.
TEST(ControlServer, WatchersTakePushedLinesAndOneThatDoesNotReadIsDropped) {
  TempDir dir;
  const std::string path = dir.path() + "/watch.sock";
  ControlServer::Limits limits;
  limits.max_watchers = 2;
  limits.max_watcher_backlog = 4096;
  constexpr int kRounds = 60, kLinesPerRound = 50;
  const std::string padding(180, 'x');
  ServedControl* served = nullptr;
  int pushed = 0;
  ServedControl control(limits, [&](ControlCommand c) -> std::string {
    if (c == ControlCommand::kWatch) {
      return served->server().KeepAsWatcher() ? "{\"ok\":true,\"n\":0}"
                                              : common::ControlErrorReply("busy: watchers");
    }
    // Each status request pushes a burst, on the server's own loop.
    for (int i = 0; i < kLinesPerRound; ++i) {
      served->server().Push("{\"n\":" + std::to_string(++pushed) + ",\"pad\":\"" + padding + "\"}");
    }
    return "{\"ok\":true}";
  });
  served = &control;
  std::string error;
  ASSERT_TRUE(control.Start(path, &error)) << error;

  auto watch = [&](int* fd) {
    *fd = ConnectUnix(path);
    ASSERT_GE(*fd, 0);
    ASSERT_EQ(write(*fd, "watch\n", 6), 6);
  };
  int reader = -1, sleeper = -1;
  watch(&reader);
  watch(&sleeper);
  // The reader takes everything as it comes and counts the lines.
  std::mutex count_mutex;
  std::condition_variable counted;
  int line_count = 0;
  auto lines = [&] {
    std::lock_guard<std::mutex> hold(count_mutex);
    return line_count;
  };
  auto wait_lines = [&](int at_least, int ms) {
    std::unique_lock<std::mutex> hold(count_mutex);
    counted.wait_for(hold, std::chrono::milliseconds(ms), [&] { return line_count >= at_least; });
  };
  std::atomic<bool> closed{false};
  std::thread reading([&] {
    std::string held;
    char buffer[8192];
    for (;;) {
      pollfd p{reader, POLLIN, 0};
      if (poll(&p, 1, 20000 * TimeScale()) <= 0) break;
      ssize_t n = read(reader, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard<std::mutex> hold(count_mutex);
      for (ssize_t i = 0; i < n; ++i) line_count += buffer[i] == '\n' ? 1 : 0;
      counted.notify_all();
    }
    closed = true;
  });
  // Both watchers have their first line before the bursts begin.
  wait_lines(1, 2000 * TimeScale());
  ASSERT_EQ(lines(), 1);
  EXPECT_EQ(ErrorOf(Exchange(path, "watch\n")), "busy: watchers");
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(Exchange(path, "status\n"), "{\"ok\":true}\n") << round;
    // The reader keeps up between bursts; the sleeper does not.
    wait_lines(1 + (round + 1) * kLinesPerRound, 1000 * TimeScale());
  }
  EXPECT_EQ(lines(), 1 + kRounds * kLinesPerRound);
  EXPECT_NE(control.Logged().find("control: dropped a watcher that does not read its events ("),
            std::string::npos)
      << control.Logged();
  EXPECT_EQ(CountOf(control.Logged(), "dropped a watcher"), 1) << control.Logged();
  // The sleeper's connection ends once what it was sent is read.
  std::string rest = ReadAll(sleeper, 10000 * TimeScale());
  EXPECT_EQ(rest.find("<timeout>"), std::string::npos);
  EXPECT_LT(CountOf(rest, "\n"), 1 + kRounds * kLinesPerRound);
  // Its slot is free again.
  int again = -1;
  watch(&again);
  EXPECT_EQ(FirstLine(again, 10000 * TimeScale()), "{\"ok\":true,\"n\":0}\n");
  control.Stop();
  reading.join();
  EXPECT_TRUE(closed);
  for (int fd : {reader, sleeper, again}) close(fd);
}

// A client is judged silent by what it has sent: when the loop comes back
// after the deadline (the clock stepped on while it was away), a request
// that arrived meanwhile is read and answered before the expiry is decided;
// a client that sent nothing is dropped then.
TEST(ControlServer, AClientIsJudgedByWhatItSentNotByHowLongTheLoopWasAway) {
  TempDir dir;
  const std::string path = dir.path() + "/tovra.sock";
  service::SteppedClock clock;
  service::EventLoop loop(clock);
  std::string logged;
  ControlServer server([](ControlCommand, uid_t) { return std::string("{\"ok\":true}"); },
                       [&](int, const std::string& line) { logged += line + "\n"; });
  server.Attach(&loop);
  std::string error;
  ASSERT_TRUE(server.Open(path, &error)) << error;
  int asking = ConnectUnix(path);
  int silent = ConnectUnix(path);
  ASSERT_GE(asking, 0);
  ASSERT_GE(silent, 0);
  for (int i = 0; i < 20 && server.ClientCount() < 2; ++i) loop.Turn(50);
  ASSERT_EQ(server.ClientCount(), 2u);
  ASSERT_EQ(write(asking, "status\n", 7), 7);
  clock.Advance(60 * 1000);
  loop.Turn(0);
  EXPECT_EQ(ReadAll(asking, 5000), "{\"ok\":true}\n");
  EXPECT_EQ(ReadAll(silent, 5000), "");
  EXPECT_EQ(server.ClientCount(), 0u);
  EXPECT_NE(logged.find("control: dropped a client that sent no request line within"),
            std::string::npos)
      << logged;
  close(asking);
  close(silent);
}

// Clients that only wait, for a deferred reply or as watchers, cost nothing
// and hold nothing they do not use: one that hangs up while its reply is
// deferred gives its place back at once; at least 32 may watch, what a
// watcher sends stays unread (no loop that spins on it), and watchers turned
// away are logged once, then counted.
TEST(ControlServer, ClientsThatOnlyWaitCostNothingAndGiveTheirPlaceBack) {
  TempDir dir;
  const std::string path = dir.path() + "/tovra.sock";
  service::SteppedClock clock;
  service::EventLoop loop(clock);
  std::string logged;
  ControlServer::Limits limits;
  limits.max_clients = 2;
  ASSERT_GE(limits.max_watchers, 32u);
  ControlServer* server = nullptr;
  std::vector<uint64_t> tickets;
  ControlServer real(
      [&](ControlCommand c, uid_t) -> std::string {
        if (c == ControlCommand::kLogout) {
          tickets.push_back(server->Defer());
          return "";
        }
        if (c == ControlCommand::kWatch) {
          return server->KeepAsWatcher() ? "{\"ok\":true,\"event\":\"logged-in\"}"
                                         : common::ControlErrorReply("busy: too many watchers");
        }
        return "{\"ok\":true}";
      },
      [&](int, const std::string& line) { logged += line + "\n"; }, limits);
  server = &real;
  real.Attach(&loop);
  std::string error;
  ASSERT_TRUE(real.Open(path, &error)) << error;
  auto turn_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) loop.Turn(10);
    return done();
  };
  auto ask = [&](const char* line) {
    int fd = ConnectUnix(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, line, strlen(line)), static_cast<ssize_t>(strlen(line)));
    return fd;
  };
  auto answer_of = [&](int fd) {
    std::string got;
    turn_until([&] {
      char buffer[512];
      ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
      return n == 0 || got.find('\n') != std::string::npos;
    });
    return got;
  };

  // Both places held by deferred logouts whose clients gave up.
  for (int i = 0; i < 2; ++i) close(ask("logout\n"));
  ASSERT_TRUE(turn_until([&] { return tickets.size() == 2 && real.ClientCount() == 0; }))
      << real.ClientCount();
  for (uint64_t ticket : tickets) real.Finish(ticket, "{\"ok\":true}");
  int status = ask("status\n");
  EXPECT_EQ(answer_of(status), "{\"ok\":true}\n");
  close(status);

  // Every watch place taken; the ones turned away cost one line in all.
  std::vector<int> watchers;
  for (size_t i = 0; i < limits.max_watchers; ++i) {
    watchers.push_back(ask("watch\n"));
    ASSERT_EQ(answer_of(watchers.back()), "{\"ok\":true,\"event\":\"logged-in\"}\n") << i;
  }
  for (int i = 0; i < 5; ++i) {
    int late = ask("watch\n");
    EXPECT_EQ(ErrorOf(answer_of(late)), "busy: too many watchers");
    close(late);
  }
  const std::string turned = "control: 32 watchers are connected; turned one away";
  EXPECT_EQ(CountOf(logged, turned), 1) << logged;
  EXPECT_EQ(CountOf(logged, "watch requested"), 0) << "a watch is no event, as a status is none";
  clock.Advance(11 * 1000);
  loop.Turn(0);
  EXPECT_EQ(CountOf(logged, turned + " (4 more times)"), 1) << logged;

  // A watcher that sends and sends: what it sent is never read, so its
  // writes soon find no room; a watcher that hangs up is noticed.
  ASSERT_EQ(fcntl(watchers[0], F_SETFL, O_NONBLOCK), 0);
  const std::string junk(64 * 1024, 'j');
  size_t taken = 0;
  bool full = false;
  for (int round = 0; round < 200 && !full; ++round) {
    ssize_t n = send(watchers[0], junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) taken += static_cast<size_t>(n);
    full = n < 0 && errno == EAGAIN;
    loop.Turn(0);
  }
  EXPECT_TRUE(full) << taken << " bytes taken";
  real.Push("{\"event\":\"stopped\"}");
  EXPECT_EQ(answer_of(watchers[0]), "{\"event\":\"stopped\"}\n");
  close(watchers[1]);
  ASSERT_TRUE(turn_until([&] { return real.ClientCount() == limits.max_watchers - 1; }));
  for (size_t i = 0; i < watchers.size(); ++i) {
    if (i != 1) close(watchers[i]);
  }
}
