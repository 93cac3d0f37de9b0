// Signals in the shell, through the binary against tovra-sim: with a session
// open they log off as quit does (the provider sees the Logout Request),
// without one they end at once, and a second signal cuts a logout short.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/SimProcess.h"

namespace {

const char* const kStart =
    "This is a Digital system\nTOVRA Interactive Interface. Enter help for instructions\n";

/// tovra with the simulator's ports preset from a file (--config).
class PresetClient {
 public:
  // The members are built in the order they are declared: the directory exists before the file is
  // written, and the file before the process that reads it starts. extra comes after the defaults,
  // so a test can give a setting a second time; the file then holds ServerTimeout = 5 followed by
  // ServerTimeout = 60.
  PresetClient(SimProcess& sim, const std::string& extra = "")
      : config_(dir_.Write("tovra.conf",
                           "# the simulator's ports\n"
                           "ProtocolPort = " +
                               std::to_string(sim.Port("protocol")) + "\n" +
                               "TestLoginPort = " + std::to_string(sim.Port("logintest")) + "\n" +
                               "KeepAliveInterval = 1\nServerTimeout = 5\n" + extra)),
        process_(Command(config_), sim.ClientEnv()) {}

  // Static, so that a test which writes its own configuration can start tovra the same way without
  // a PresetClient.
  static std::vector<std::string> Command(const std::string& config) {
    std::vector<std::string> command = TovraCommand();
    command.push_back("--config");
    command.push_back(config);
    return command;
  }
  bool Do(const std::string& line, const std::string& expected, int count = 1) {
    return TypeLine(process_, line, expected, count);
  }
  ChildProcess& process() { return process_; }
  std::string out() const { return process_.Output(); }

 private:
  // Keep this order: the constructor relies on it, and on destruction process_ goes first and the
  // directory holding its configuration last.
  TempDir dir_;
  std::string config_;
  ChildProcess process_;
};

}  // namespace

TEST(ShellSignalsE2E, EachSignalAtEachPromptLogsOffAsQuitDoes) {
  struct Case {
    int signal;
    const char* name;
    const char* typed;   // after the login, before the signal ("" for none)
    const char* prompt;  // the prompt tovra waits at when the signal comes
  };
  // The last two rows start a second login while the first session is still open, so the signal
  // finds tovra waiting for a user name or a password instead of a command.
  const Case cases[] = {
      {SIGTERM, "SIGTERM", "", "TOVRA> "},
      {SIGHUP, "SIGHUP", "", "TOVRA> "},
      {SIGINT, "SIGINT", "", "TOVRA> "},
      {SIGTERM, "SIGTERM", "login", "Enter Username: "},
      {SIGINT, "SIGINT", "login demo", "Enter Password: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + c.prompt);
    // A new simulator for each case starts with an empty log, which the exact counts below depend
    // on.
    SimProcess sim({"--user", "demo:demo", "--ka-interval", "1"});
    ASSERT_TRUE(sim.ready());
    PresetClient tovra(sim);
    ASSERT_TRUE(tovra.Do("login demo demo", "\tLogin was successful\n")) << tovra.out();
    // The first prompt came before the login line and the second follows its answer. Waiting for
    // the second makes sure the signal meets a shell that is back at its prompt.
    ASSERT_TRUE(tovra.process().WaitFor("TOVRA> ", 2)) << tovra.out();
    if (*c.typed != '\0') {
      ASSERT_TRUE(tovra.Do(c.typed, c.prompt)) << tovra.out();
    }
    tovra.process().Signal(c.signal);
    // 255 is what a parent sees of an exit with -1, since only the low eight bits of the status
    // survive.
    EXPECT_EQ(tovra.process().Wait(15000 * TimeScale()), 255);
    std::string out = tovra.out();
    // 30 is the length of the logout text: a tab, 17 characters, a newline, 10 characters and a
    // newline. With the 7 characters of "TOVRA> " the last 37 are compared, so nothing may stand
    // between the prompt and the logout message or follow "Exiting...".
    EXPECT_EQ(out.substr(out.size() - std::string(c.prompt).size() - 30),
              std::string(c.prompt) + "\tLogout Successful\nExiting...\n")
        << out;
    EXPECT_NE(tovra.process().Errors().find(std::string("tovra: ") + c.name + ": logging off"),
              std::string::npos)
        << tovra.process().Errors();
    // The simulator is a process of its own, so its log is waited for before the requests in it
    // are counted.
    EXPECT_TRUE(sim.WaitForLog("session of \"demo\" ended")) << sim.Log();
    EXPECT_EQ(CountOf(sim.Log(), "<- Logout Request"), 1) << sim.Log();
    // Still one: the half-typed second login was dropped and never reached the provider.
    EXPECT_EQ(CountOf(sim.Log(), "<- Login Request"), 1) << sim.Log();
  }
}

TEST(ShellSignalsE2E, WithoutASessionTheShellEndsAtOnce) {
  struct Case {
    const char* typed;
    const char* prompt;
  };
  // At the prompt, and at a login's prompts: nothing half-typed is sent.
  const Case cases[] = {
      {"", "TOVRA> "}, {"login", "Enter Username: "}, {"login demo", "Enter Password: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    SimProcess sim({"--user", "demo:demo"});
    ASSERT_TRUE(sim.ready());
    PresetClient tovra(sim);
    // The prompt shows that the shell is up and reading before anything is typed or signalled.
    ASSERT_TRUE(tovra.process().WaitFor("TOVRA> ")) << tovra.out();
    if (*c.typed != '\0') {
      ASSERT_TRUE(tovra.Do(c.typed, c.prompt)) << tovra.out();
    }
    tovra.process().Signal(SIGTERM);
    EXPECT_EQ(tovra.process().Wait(10000 * TimeScale()), 255);
    // The whole output is compared, so neither a logout message nor "Exiting..." may appear. For
    // "login demo" it is the start text followed by "TOVRA> Enter Password: ".
    EXPECT_EQ(tovra.out(), std::string(kStart) + "TOVRA> " + (*c.typed ? c.prompt : ""));
    EXPECT_NE(tovra.process().Errors().find("tovra: SIGTERM: no session open, ending\n"),
              std::string::npos)
        << tovra.process().Errors();
    EXPECT_EQ(CountOf(sim.Log(), "<- Logout Request"), 0) << sim.Log();
    EXPECT_EQ(CountOf(sim.Log(), "<- Login Request"), 0) << sim.Log();
  }
}

TEST(ShellSignalsE2E, SecondSignalCutsTheLogoutShort) {
  // The logout server never answers: only the second signal ends the wait
  // before ServerTimeout would, with the status of a process that signal
  // ended (not quit's, which would pass for a finished logout).
  const struct { int first, second; } cases[] = {{SIGINT, SIGINT}, {SIGHUP, SIGTERM}};
  // The exit status has to follow the second signal: SIGINT twice gives 128 + 2 = 130, SIGHUP then
  // SIGTERM gives 128 + 15 = 143.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    SimProcess sim({"--user", "demo:demo", "--silent", "logout"});
    ASSERT_TRUE(sim.ready());
    PresetClient tovra(sim, "ServerTimeout = 60\n");
    ASSERT_TRUE(tovra.Do("login demo demo", "\tLogin was successful\n")) << tovra.out();
    ASSERT_TRUE(tovra.process().WaitFor("TOVRA> ", 2)) << tovra.out();
    tovra.process().Signal(c.first);
    // Once the simulator has logged this, the logout is under way and waiting. A second signal
    // sent earlier could arrive before there is a logout to cut short.
    ASSERT_TRUE(sim.WaitForLog("silent: no answer")) << sim.Log();
    tovra.process().Signal(c.second);
    EXPECT_EQ(tovra.process().Wait(15000 * TimeScale()), 128 + c.second);
    EXPECT_EQ(CountOf(tovra.out(), "Exiting..."), 0) << tovra.out();
    // The text searched for starts at the colon, so it fits whichever signal came first.
    EXPECT_NE(tovra.process().Errors().find(": logging off (a second signal ends tovra at once)\n"),
              std::string::npos)
        << tovra.process().Errors();
    EXPECT_EQ(CountOf(sim.Log(), "<- Logout Request"), 1) << sim.Log();
  }
}

TEST(ShellSignalsE2E, ToshibaSessionLogsOffOnSigterm) {
  SimProcess sim({"--family", "toshiba", "--user", "demo:demo"});
  ASSERT_TRUE(sim.ready());
  // One UDP port of the simulator serves three of the settings below: LogoutPort, KeepAlivePort
  // and TestLocalPort.
  std::string udp = std::to_string(sim.Port("udp"));
  TempDir dir;
  std::string config = dir.Write(
      "tovra.conf",
      "LoginPort = " + std::to_string(sim.Port("login")) + "\nLogoutPort = " + udp +
          "\nKeepAlivePort = " + udp + "\nTestLocalAddress = 127.0.0.1\nTestLocalPort = " + udp +
          "\nLocalPort = 0\nTestLoginPort = " + std::to_string(sim.Port("logintest")) +
          "\nServerTimeout = 5\n");
  ChildProcess tovra(PresetClient::Command(config), sim.ClientEnv());
  tovra.Send("login demo demo\n");
  // The success message differs from the one the other tests wait for: "Login successful", without
  // "was".
  ASSERT_TRUE(tovra.WaitFor("\tLogin successful\n", 1, 15000 * TimeScale())) << tovra.Output();
  ASSERT_TRUE(tovra.WaitFor("TOVRA> ", 2)) << tovra.Output();
  tovra.Signal(SIGTERM);
  EXPECT_EQ(tovra.Wait(15000 * TimeScale()), 255);
  EXPECT_NE(tovra.Output().find("TOVRA> \tLogout Successful\nExiting...\n"), std::string::npos)
      << tovra.Output();
  EXPECT_TRUE(sim.WaitForLog("session of \"demo\" ended")) << sim.Log();
}
