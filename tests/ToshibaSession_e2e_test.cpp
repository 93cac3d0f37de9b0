// A Toshiba session through the built binary: detection by the fake name
// server, the dialogue with the fake provider, the keep-alive thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/FakeNameServer.h"
#include "tests/FakeToshibaProvider.h"
#include "tests/TovraProcess.h"

namespace {

std::string Z(const std::string& text) { return text + '\0'; }

const char kStart[] =
    "This is a Toshiba system\n"
    "TOVRA Interactive Interface. Enter help for instructions\n";

/// The fake provider, a name server that makes the binary a Toshiba client
/// (and resolves its server and login-test names to loopback), and a listening
/// login-test host.
class ToshibaSessionE2E : public ::testing::Test {
 protected:
  ToshibaSessionE2E() : test_host(platform::Socket::Tcp()) {
    dns.AddAddress("tosauth", "127.0.0.1");
    dns.AddAddress("logintest", "127.0.0.1");
    test_host.BindLoopback(0);
    test_host.Listen();
    platform::Endpoint e;
    test_host.LocalEndpoint(&e);
    test_host_port = e.port;
  }

  /// Shell lines that point the client at the provider; servers by name.
  /// Run puts LocalPort before them.
  std::string SetupLines(int interval = 900) {
    return "set TestLocalAddress = 127.0.0.1\n"
           "set LoginPort = " +
           std::to_string(provider.LoginPort()) + "\n" +
           "set LogoutPort = " + std::to_string(provider.UdpPort()) + "\n" +
           "set KeepAlivePort = " + std::to_string(provider.UdpPort()) + "\n" +
           "set TestLoginPort = " + std::to_string(test_host_port) + "\n" +
           "set KeepAliveInterval = " + std::to_string(interval) + "\n";
  }

  /// Runs the binary with LocalPort set to a free port first. Another program
  /// can take the port before the client binds it; the client's logout (every
  /// run ends with one) then says so, and the run is made again on another
  /// port with the provider's records cleared.
  ProcessResult Run(const std::string& input, std::vector<InputStep> steps = {}) {
    ProcessOptions o;
    o.env = dns.Env(etc);
    o.steps = std::move(steps);
    // A LocalPort taken meanwhile: no keep-alive will come, the run is made again.
    o.give_up = [](const std::string& out, const std::string&) {
      return out.find("Unable to allocate local UDP socket") != std::string::npos;
    };
    ProcessResult r;
    local_port = OnFreeUdpPort([&](uint16_t port) {
      provider.Forget();
      o.input = "set LocalPort = " + std::to_string(port) + "\n" + input;
      r = RunProcess(o);
      return r.out.find("Unable to allocate local UDP socket") == std::string::npos &&
             r.out.find("An Error occured while logging out (-4)") == std::string::npos;
    });
    EXPECT_NE(local_port, 0) << "no free LocalPort in a few tries";
    return r;
  }

  /// A condition: the provider has received at least count datagrams of code.
  OutputCondition Received(const std::string& code, size_t count) {
    return [this, code, count](const std::string&, const std::string&) {
      return Sent(code).size() >= count;
    };
  }

  /// Datagrams of the given code ("99,03" keep-alive, "00,01" logout).
  std::vector<FakeToshibaProvider::Datagram> Sent(const std::string& code) {
    std::vector<FakeToshibaProvider::Datagram> out;
    for (const auto& d : provider.Datagrams()) {
      if (d.bytes.compare(0, code.size(), code) == 0) out.push_back(d);
    }
    return out;
  }

  FakeNameServer dns;
  TempDir etc;
  FakeToshibaProvider provider;
  platform::Socket test_host;
  uint16_t test_host_port = 0;
  uint16_t local_port = 0;
};

std::string FileText(const std::string& path) {
  std::string text;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, f)) text += line;
    fclose(f);
  }
  return text;
}

/// A condition: the file holds text at least count times.
OutputCondition FileHolds(const std::string& path, const std::string& text, int count = 1) {
  return [=](const std::string&, const std::string&) {
    return CountOf(FileText(path), text) >= count;
  };
}

/// A condition: standard output (or error) holds text.
OutputCondition OutHolds(const std::string& text) {
  return [=](const std::string& out, const std::string&) {
    return out.find(text) != std::string::npos;
  };
}
OutputCondition ErrHolds(const std::string& text) {
  return [=](const std::string&, const std::string& err) {
    return err.find(text) != std::string::npos;
  };
}

/// Whether the texts appear in out in this order.
::testing::AssertionResult InOrder(const std::string& out, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& p : parts) {
    size_t found = out.find(p, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing, in order: " << p << "\nin:\n" << out;
    }
    at = found + p.size();
  }
  return ::testing::AssertionSuccess();
}

TEST_F(ToshibaSessionE2E, FullSessionLoginKeepAlivesStatusLogoutQuit) {
  // The commands come once the keep-alive thread has sent (its pace is the
  // thread's own test, on a stepped clock).
  ProcessResult r = Run(SetupLines(1) + "login bob secret\n",
                        {{Received("99,03", 1), "status\nlist\nlogout\nquit\n"}});
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_TRUE(InOrder(r.out, {kStart, "TOVRA> \tLogin successful\n", "TOVRA> \tUser is logged in\n",
                              "TOVRA> ", "\tKAThread = \"1\"\n", "TOVRA> \tLogout successful\n",
                              "TOVRA> \tLogout Successful\nExiting...\n"}));
  EXPECT_EQ(r.err, "");

  std::vector<std::string> login = provider.LoginMessages();
  ASSERT_EQ(login.size(), 3u);
  EXPECT_EQ(login[0], Z("01,01,0000,00000065,bob     ,secret  ,127.0.0.1       ,WIN-95  ,"));
  // At once after the login, and every second until the commands came.
  std::vector<FakeToshibaProvider::Datagram> keep_alives = Sent("99,03");
  EXPECT_GE(keep_alives.size(), 1u);
  for (const auto& d : keep_alives) {
    EXPECT_EQ(d.bytes, Z("99,03,0000,00000038,127.0.0.1       ,"));
    EXPECT_EQ(d.from.port, local_port);
  }
  // The logout command and quit each send one.
  std::vector<FakeToshibaProvider::Datagram> logouts = Sent("00,01");
  ASSERT_EQ(logouts.size(), 2u);
  EXPECT_EQ(logouts[0].bytes, Z("00,01,0000,00000038,127.0.0.1       ,"));
  EXPECT_EQ(logouts[0].from.port, local_port);
  // The password reaches neither the screen nor the store.
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
}

// Commands piped one after another: the keep-alive thread's first step
// (KAThread = 1, the first keep-alive) comes before the command after the
// login, every time; a logout right after the login finds the thread and
// stops it.
TEST_F(ToshibaSessionE2E, TheFirstKeepAliveComesBeforeTheNextCommand) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ProcessResult r = Run(SetupLines() + "login bob secret\nlist\nlogout\nlist\n");
    const std::string after_login = "TOVRA> \tLogin successful\nTOVRA> ";
    size_t at = r.out.find(after_login);
    ASSERT_NE(at, std::string::npos) << r.out;
    size_t logout = r.out.find("\tLogout successful\n", at);
    ASSERT_NE(logout, std::string::npos) << r.out;
    // The list between login and logout shows the thread's mark.
    EXPECT_NE(r.out.substr(at, logout - at).find("\tKAThread = \"1\"\n"), std::string::npos)
        << r.out;
    std::vector<FakeToshibaProvider::Datagram> all = provider.Datagrams();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].bytes, Z("99,03,0000,00000038,127.0.0.1       ,"));
    EXPECT_EQ(all[1].bytes.compare(0, 5, "00,01"), 0);
    EXPECT_EQ(Sent("99,03").size(), 1u);
  }
}

TEST_F(ToshibaSessionE2E, KeepAlivesStopAfterLogout) {
  // With keep-alives due every second: the logout after the first one, and
  // the end of input once the thread has said it stops.
  TempDir logs;
  std::string log = logs.path() + "/tovra.log";
  ProcessResult r = Run(SetupLines(1) + "debug on " + log + "\nlogin bob secret\n",
                        {{Received("99,03", 1), "logout\n"},
                         {FileHolds(log, " - KAThread is 0, thread shutting down...\n"), ""}});
  ASSERT_TRUE(InOrder(r.out, {"\tLogin successful\n", "\tLogout successful\n"}));
  std::vector<FakeToshibaProvider::Datagram> all = provider.Datagrams();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].bytes.compare(0, 5, "99,03"), 0);
  // The logout of the command, then quit's at end of input: no keep-alive
  // after the first of them.
  size_t first_logout = 0;
  while (first_logout < all.size() && all[first_logout].bytes.compare(0, 5, "00,01") != 0) {
    ++first_logout;
  }
  ASSERT_EQ(all.size() - first_logout, 2u);
  EXPECT_EQ(all.back().bytes.compare(0, 5, "00,01"), 0);
  std::string text = FileText(log);
  EXPECT_TRUE(
      InOrder(text, {" - Thread Gained Semaphore\n", " - KeepAlive packet sent successfully\n",
                     " - Logout successful\n", " - KAThread is 0, thread shutting down...\n"}));
}

TEST_F(ToshibaSessionE2E, PromptsAskForWhatTheCommandLineDidNotGive) {
  struct Case {
    const char* name;
    std::string lines;
    std::string shown;
    std::string request;
  } cases[] = {
      {"no argument: both, the name first", "login\nbob\nsecret\n",
       "TOVRA> Enter Username: Enter Password: \tLogin successful\n",
       "01,01,0000,00000065,bob     ,secret  ,127.0.0.1       ,WIN-95  ,"},
      {"one word: the password only", "login alice\npw\n",
       "TOVRA> Enter Password: \tLogin successful\n",
       "01,01,0000,00000065,alice   ,pw      ,127.0.0.1       ,WIN-95  ,"},
      {"further words: the password, blanks kept", "login bob two  words\n",
       "TOVRA> \tLogin successful\n",
       "01,01,0000,00000065,bob     ,two  words,127.0.0.1       ,WIN-95  ,"},
      {"end of input at the password prompt", "login bob\n",
       "TOVRA> Enter Password: \tLogin successful\n",
       "01,01,0000,00000065,bob     ,        ,127.0.0.1       ,WIN-95  ,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToshibaProvider own;
    std::string setup = SetupLines();
    setup.replace(setup.find(std::to_string(provider.LoginPort())),
                  std::to_string(provider.LoginPort()).size(), std::to_string(own.LoginPort()));
    ProcessResult r = Run(setup + c.lines);
    EXPECT_TRUE(InOrder(r.out, {c.shown}));
    ASSERT_FALSE(own.LoginMessages().empty());
    EXPECT_EQ(own.LoginMessages()[0], Z(c.request));
  }
}

TEST_F(ToshibaSessionE2E, FailedLoginStartsNoThreadAndLogoutNeverPrompts) {
  provider.ScriptLogin({ToshibaStep::Reply(Z("01,02,0001,"))});
  provider.ScriptLogout(ToshibaStep::Reply(Z("00,02,0009,")));
  ProcessResult r = Run(SetupLines(1) + "login bob secret\nlogout\n",
                        {{OutHolds("\tLogout failed (-8)\n"), "list\n"}});
  EXPECT_TRUE(InOrder(
      r.out, {"TOVRA> \tBad Username or Password (-6)\n", "TOVRA> \tLogout failed (-8)\n"}));
  EXPECT_EQ(r.out.find("Enter Username"), std::string::npos);
  EXPECT_EQ(r.out.find("Enter Password"), std::string::npos);
  EXPECT_EQ(r.out.find("KAThread"), std::string::npos);
  EXPECT_TRUE(Sent("99,03").empty());
}

TEST_F(ToshibaSessionE2E, StatusProbesTheLoginTestHost) {
  std::string closed = std::to_string(FreeTcpPort());
  ProcessResult r = Run(SetupLines() + "status\nset TestLoginPort = " + closed + "\nstatus\n");
  EXPECT_TRUE(InOrder(
      r.out, {"TOVRA> \tUser is logged in\n", "TOVRA> TOVRA> \tUser is NOT logged in (-8)\n"}));
}

TEST_F(ToshibaSessionE2E, SilentLoginServerDoesNotFreezeTheShell) {
  provider.ScriptLogin({ToshibaStep::Silent()});
  ProcessResult r = Run(SetupLines() + "set ServerTimeout = 1\nlogin bob secret\nhelp\n");
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(InOrder(r.out, {"\tError sending to / recieving from login server (-6)\n",
                              "\tAvailable commands\n"}));
}

TEST_F(ToshibaSessionE2E, KeepAliveThatCannotBeSentIsToldOnStandardErrorOnce) {
  // An address nothing can be sent to, then the real one: one line when the
  // sends start failing, one when they go through again. (That later
  // failures of the same episode tell nothing is the watch's own test.)
  TempDir logs;
  std::string log = logs.path() + "/tovra.log";
  ProcessResult r = Run(
      SetupLines(1) + "debug on " + log + "\nset KeepAliveAddress = 999.0.0.1\nlogin bob secret\n",
      {{FileHolds(log, " - Error sending KeepAlive packet\n"),
        "set KeepAliveAddress = 127.0.0.1\n"},
       {ErrHolds("tovra: keep-alives reach the provider again\n"), ""}});
  EXPECT_TRUE(InOrder(r.out, {"\tLogin successful\n"}));
  EXPECT_EQ(r.err,
            "tovra: the keep-alive could not be sent to the provider; the session may have ended: "
            "try status or login\n"
            "tovra: keep-alives reach the provider again\n");
  EXPECT_FALSE(Sent("99,03").empty());
}

}  // namespace
