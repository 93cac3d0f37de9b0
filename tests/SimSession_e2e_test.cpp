// Whole sessions of the built tovra against tovra-sim, through pipes: the
// detection line, login, keep-alives that the simulator verified, status,
// logout, quit and the exit status.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tests/SimProcess.h"

namespace {

/// tovra started against a running simulator, with the lines that point it
/// at the simulator's ports already typed.
class Client {
 public:
  Client(SimProcess& sim, const std::vector<std::string>& presets)
      : process_(TovraCommand(), sim.ClientEnv()) {
    for (const std::string& line : presets) process_.Send(line + "\n");
  }
  /// Types a line and waits for the text it should print.
  bool Do(const std::string& line, const std::string& expected, int count = 1) {
    return TypeLine(process_, line, expected, count);
  }
  ChildProcess& process() { return process_; }
  std::string out() const { return process_.Output(); }

 private:
  ChildProcess process_;
};

std::string SetPort(const char* variable, uint16_t port) {
  return std::string("set ") + variable + " = " + std::to_string(port);
}

std::vector<std::string> DigitalPresets(const SimProcess& sim) {
  return {SetPort("ProtocolPort", sim.Port("protocol")),
          SetPort("TestLoginPort", sim.Port("logintest")), "set KeepAliveInterval = 1",
          "set ServerTimeout = 5"};
}

std::vector<std::string> ToshibaPresets(const SimProcess& sim) {
  uint16_t udp = sim.Port("udp");
  return {SetPort("LoginPort", sim.Port("login")),
          SetPort("LogoutPort", udp),
          SetPort("KeepAlivePort", udp),
          "set TestLocalAddress = 127.0.0.1",
          SetPort("TestLocalPort", udp),
          "set LocalPort = 0",
          SetPort("TestLoginPort", sim.Port("logintest")),
          "set KeepAliveInterval = 1",
          "set ServerTimeout = 5"};
}

// The clear password's digests are the login's and keep-alive's own tests,
// against a provider that computes them itself; the simulator's side of them
// is its own test.
TEST(SimSessionE2E, DigitalWholeSessionWithMD5OfThePassword) {
  SimProcess sim({"--user", "demo:demo", "--hash", "md5", "--ka-interval", "1"});
  ASSERT_TRUE(sim.ready());
  Client tovra(sim, DigitalPresets(sim));
  ASSERT_TRUE(tovra.Do("login demo demo", "\tLogin was successful\n")) << tovra.out() << sim.Log();
  EXPECT_TRUE(sim.WaitForLog("<- Login Authenticate: digest ok, time stamp ok")) << sim.Log();
  EXPECT_TRUE(sim.WaitForLog(": digest ok, sequence ok", 2, 8000 * TimeScale())) << sim.Log();
  EXPECT_EQ(CountOf(sim.Log(), "digest BAD"), 0) << sim.Log();
  EXPECT_EQ(CountOf(sim.Log(), "sequence expected"), 0) << sim.Log();
  EXPECT_TRUE(tovra.Do("status", "\tUser is logged in\n")) << tovra.out();
  EXPECT_TRUE(tovra.Do("logout", "\tLogout Successful\n")) << tovra.out();
  EXPECT_TRUE(sim.WaitForLog("session of \"demo\" ended")) << sim.Log();
  EXPECT_TRUE(tovra.Do("status", "\tUser is NOT logged in (-8)\n")) << tovra.out();
  // quit logs out once more; the provider calls that "Already disconnected".
  EXPECT_TRUE(tovra.Do("quit", "Exiting...\n")) << tovra.out();
  EXPECT_EQ(tovra.process().Wait(10000 * TimeScale()), 255);
  std::string out = tovra.out();
  EXPECT_EQ(out.rfind("This is a Digital system\n", 0), 0u) << out;
  EXPECT_EQ(CountOf(out, "This is a"), 1);
  EXPECT_EQ(CountOf(out, "\tLogout Successful\n"), 2) << out;
  EXPECT_TRUE(sim.WaitForLog("-> Logout Response status 200 (Already disconnected)")) << sim.Log();
}

// A flood from another address, fast enough to keep the socket's queue full
// between two keep-alives, must not crowd the status server's requests out.
TEST(SimSessionE2E, DigitalKeepAlivesGoOnThroughAFloodFromElsewhere) {
  SimProcess sim({"--user", "demo:demo", "--ka-interval", "1"});
  ASSERT_TRUE(sim.ready());
  Client tovra(sim, DigitalPresets(sim));
  ASSERT_TRUE(tovra.Do("login demo demo", "\tLogin was successful\n")) << tovra.out() << sim.Log();
  const std::string marker = "keep-alives go to 127.0.0.1:";
  ASSERT_TRUE(sim.WaitForLog(marker)) << sim.Log();
  std::string log = sim.Log();
  const int port = atoi(log.c_str() + log.find(marker) + marker.size());
  ASSERT_TRUE(sim.WaitForLog(": digest ok, sequence ok", 1, 8000 * TimeScale())) << sim.Log();

  int junk = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(junk, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2, not the status server
  ASSERT_EQ(bind(junk, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(0x7F000001);
  const int answered = CountOf(sim.Log(), ": digest ok, sequence ok");
  // Some 5000 datagrams a second: far more than the queue holds in one interval.
  const int rounds = 600 * TimeScale();
  int round = 0;
  for (; round < rounds && CountOf(sim.Log(), ": digest ok, sequence ok") < answered + 3; ++round) {
    for (int i = 0; i < 50; ++i) {
      sendto(junk, "junk", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    poll(nullptr, 0, 10);
  }
  close(junk);
  EXPECT_LT(round, rounds) << "three requests were not answered during the flood\n" << sim.Log();
  EXPECT_TRUE(tovra.Do("abort", "")) << tovra.out();
  tovra.process().Wait(10000 * TimeScale());
}

TEST(SimSessionE2E, ToshibaWholeSession) {
  SimProcess sim({"--family", "toshiba", "--user", "demo:demo"});
  ASSERT_TRUE(sim.ready());
  Client tovra(sim, ToshibaPresets(sim));
  ASSERT_TRUE(tovra.Do("login demo demo", "\tLogin successful\n")) << tovra.out() << sim.Log();
  EXPECT_TRUE(sim.WaitForLog("\"demo\" is logged in from 127.0.0.1")) << sim.Log();
  EXPECT_TRUE(sim.WaitForLog("address \"127.0.0.1\": ok, \"demo\" is logged in")) << sim.Log();
  EXPECT_TRUE(tovra.Do("status", "\tUser is logged in\n")) << tovra.out();
  EXPECT_TRUE(tovra.Do("logout", "\tLogout successful\n")) << tovra.out();
  EXPECT_TRUE(sim.WaitForLog("session of \"demo\" ended")) << sim.Log();
  EXPECT_TRUE(tovra.Do("quit", "Exiting...\n")) << tovra.out();
  EXPECT_EQ(tovra.process().Wait(10000 * TimeScale()), 255);
  std::string out = tovra.out();
  EXPECT_EQ(out.rfind("This is a Toshiba system\n", 0), 0u) << out;
  EXPECT_EQ(CountOf(out, "This is a"), 1);
  EXPECT_EQ(CountOf(sim.Log(), "malformed"), 0) << sim.Log();
}

TEST(SimSessionE2E, HPIsDetectedButHasNoLogin) {
  SimProcess sim({"--family", "hp", "--user", "demo:demo"});
  ASSERT_TRUE(sim.ready());
  Client tovra(sim, {SetPort("TestLoginPort", sim.Port("logintest"))});
  EXPECT_TRUE(tovra.Do("login demo demo", "\t (-1)\n")) << tovra.out();
  EXPECT_TRUE(tovra.Do("status", "\tUser is NOT logged in (-8)\n")) << tovra.out();
  EXPECT_TRUE(tovra.Do("quit", "\tAn Error occured while logging out (-1)\nExiting...\n"));
  EXPECT_EQ(tovra.process().Wait(10000 * TimeScale()), 255);
  EXPECT_EQ(tovra.out().rfind("This is an HP system\n", 0), 0u) << tovra.out();
}

TEST(SimSessionE2E, NoFamilyAnswers) {
  SimProcess sim({"--family", "none"});
  ASSERT_TRUE(sim.ready());
  ChildProcess tovra(TovraCommand(), sim.ClientEnv());
  tovra.CloseInput();
  EXPECT_EQ(tovra.Wait(15000 * TimeScale()), 255);
  EXPECT_EQ(tovra.Output(), "No authentication method detected\n");
  // Each family's test name was asked for and refused.
  for (const char* name : {"dasprotocol", "tosauth", "hpauth"}) {
    EXPECT_NE(sim.Log().find(std::string("A ") + name + ".sim.test -> name error"),
              std::string::npos)
        << sim.Log();
  }
}

TEST(SimSessionE2E, DigitalRefusedPasswordStartsNoKeepAlive) {
  SimProcess sim({"--user", "demo:demo", "--refuse-password", "--ka-interval", "1"});
  ASSERT_TRUE(sim.ready());
  Client tovra(sim, DigitalPresets(sim));
  EXPECT_TRUE(tovra.Do("login demo demo", "\tPassword was not correct (-6)\n")) << tovra.out();
  EXPECT_TRUE(tovra.Do("status", "\tUser is NOT logged in (-8)\n")) << tovra.out();
  EXPECT_EQ(CountOf(sim.Log(), "Keep-Alive Request"), 0) << sim.Log();
  tovra.process().CloseInput();  // end of input acts as quit
  EXPECT_EQ(tovra.process().Wait(10000 * TimeScale()), 255);
}

TEST(SimSessionE2E, DigitalSilentLoginServerIsBoundByServerTimeout) {
  SimProcess sim({"--user", "demo:demo", "--silent", "login"});
  ASSERT_TRUE(sim.ready());
  std::vector<std::string> presets = DigitalPresets(sim);
  presets.push_back("set ServerTimeout = 1");
  Client tovra(sim, presets);
  EXPECT_TRUE(tovra.Do("login demo demo", "\tLogin/Logout Failed on login (-4)\n")) << tovra.out();
  EXPECT_TRUE(sim.WaitForLog("silent: no answer")) << sim.Log();
  tovra.process().Send("abort\n");
  EXPECT_EQ(tovra.process().Wait(10000 * TimeScale()), 255);
}

/// The build folder: where the tovra binary is.
std::string BuildDir() {
  std::string binary = TOVRA_BINARY;
  return binary.substr(0, binary.rfind('/'));
}

// Piped input is typed one line per prompt, each line shown once and no
// line editor's escape codes; input that ends while tovra prompts (for the
// password, a username or a command) ends the demo as it ends the shell.
struct DemoCase {
  const char* name;
  const char* family;
  const char* input;
  std::vector<std::string> expected;
  /// Seconds between the piped lines.
  const char* pace = "0.5";
};

const DemoCase kDemoCases[] = {
    {"DigitalPasswordAtTheEndOfInput",
     "digital",
     "login demo\n",
     {"TOVRA> login demo\nEnter Password: ", "\tPassword was not correct (-6)\n", "Exiting...\n",
      "sim       stopped"}},
    {"HpPromptsTakeTheNextLines",
     "hp",
     "logout\nquit\n",
     {"This is an HP system\n", "TOVRA> logout\nEnter Username: quit\nEnter Password: ",
      "Exiting...\n", "sim       stopped"}},
    {"DigitalSession",
     "digital",
     "login demo demo\nstatus\nlogout\nquit\n",
     {"This is a Digital system\n", "\tLogin was successful\n", ": digest ok, sequence ok",
      "\tUser is logged in\n", "\tLogout Successful\n", "Exiting...\n", "sim       stopped"}},
    {"ToshibaSession",
     "toshiba",
     "login demo\ndemo\nstatus\nlogout\nquit\n",
     {"This is a Toshiba system\n", "Enter Password: ", "\tLogin successful\n",
      "\"demo\" is logged in", "\tLogout successful\n", "sim       stopped"}},
    // The keep-alives' debug lines come after the prompt, within the pace:
    // the input's end still ends the demo.
    {"DigitalDebugLinesAfterThePrompt",
     "digital",
     "debug on\nlogin demo demo\n",
     {"\tLogin was successful\n", "Exiting...\n", "sim       stopped"},
     "2"},
    {"DigitalWithoutInput",
     "digital",
     "",
     {"This is a Digital system\n", "Exiting...\n", "sim       stopped"}},
};

// Shown by its name in a failure, not as bytes.
void PrintTo(const DemoCase& c, std::ostream* out) { *out << c.name; }

/// One run of the demo script per case: they run side by side.
class SimDemoE2E : public ::testing::TestWithParam<DemoCase> {};

TEST_P(SimDemoE2E, MakeRunScriptThroughAPipe) {
  const DemoCase& c = GetParam();
  ChildProcess demo({"sh", std::string(TOVRA_SOURCE_DIR) + "/sim/demo.sh", BuildDir()},
                    {{"FAMILY", c.family}, {"TOVRA_DEMO_PACE", c.pace}});
  demo.Send(c.input);
  demo.CloseInput();
  EXPECT_EQ(demo.Wait(30000 * TimeScale()), 0) << demo.Output() << demo.Errors();
  std::string out = demo.Output();
  for (const std::string& text : c.expected) {
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  }
  // The password typed at the prompt is not echoed.
  EXPECT_EQ(out.find("Enter Password: demo"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  std::istringstream typed(c.input);
  for (std::string line; std::getline(typed, line);) {
    if (line == "demo") continue;  // the password
    // After the shell's prompt, or a Username prompt.
    EXPECT_EQ(CountOf(out, "> " + line + "\n") + CountOf(out, "Username: " + line + "\n"), 1)
        << line << "\n"
        << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Demo, SimDemoE2E, ::testing::ValuesIn(kDemoCases),
                         [](const ::testing::TestParamInfo<DemoCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
