// The shell at a terminal, through a pseudo-terminal of the test's own:
// completion, Ctrl-A/E, cursor keys, recall, the password never echoed, the
// history file, and signals with the line editor reading.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/History.h"
#include "tests/SimProcess.h"

// Near misses of login and logout are cut after the name too, since a mistyped command may still
// carry a password: "logi demo s3cr3t" becomes "logi demo", while "lo demo s3cr3t" is kept whole.
// A blank line gives an empty entry.
TEST(History, EntriesNeverHoldAPassword) {
  const struct {
    const char* typed;
    const char* kept;
  } cases[] = {
      {"login demo s3cr3t pw\n", "login demo"},
      {"  LOGIN\tdemo   s3cr3t\r\n", "LOGIN demo"},
      {"logout demo s3cr3t\n", "logout demo"},
      {"login\n", "login"},
      {"set Password = s3cr3t\n", "set Password"},
      {"set Password=s3cr3t\n", "set Password"},
      {"set password = s3cr3t\n", "set password"},
      {"logi demo s3cr3t\n", "logi demo"},
      {"lgoout demo s3cr3t\n", "lgoout demo"},
      {"LOGINN demo s3cr3t\n", "LOGINN demo"},
      {"lo demo s3cr3t\n", "lo demo s3cr3t"},
      {"set PasswordFile = /x\n", "set PasswordFile = /x"},
      {"set ProtocolPort = 5  \n", "set ProtocolPort = 5"},
      {"   \n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HistoryEntry(c.typed), c.kept) << c.typed;
}

TEST(History, FileIsPrivateAndKeepsTheLastLines) {
  TempDir dir;
  // The test creates neither state nor state/tovra, so SaveHistory must make the directories
  // itself, and the mode checked below is the one it gave.
  std::string path = dir.path() + "/state/tovra/history";
  std::vector<std::string> lines;
  for (size_t i = 0; i < kHistoryLimit + 20; ++i) lines.push_back("set A = " + std::to_string(i));
  ASSERT_TRUE(SaveHistory(path, lines));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path() + "/state/tovra").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> read = LoadHistory(path);
  ASSERT_EQ(read.size(), kHistoryLimit);
  // Entries 0 to 19 are the 20 beyond the limit, so the oldest line left is number 20 and the
  // newest is kHistoryLimit + 19.
  EXPECT_EQ(read.front(), "set A = 20");
  EXPECT_EQ(read.back(), "set A = " + std::to_string(kHistoryLimit + 19));
  // A link in place of the file is not followed.
  std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  // The target is the good file just read, so the empty result comes from refusing the link and
  // not from a lack of lines.
  EXPECT_TRUE(LoadHistory(link).empty());
}

#ifdef TOVRA_HAVE_LIBEDIT

namespace {

/// tovra in a pseudo-terminal; the test types keys and reads the screen.
class PtyClient {
 public:
  PtyClient(const std::vector<std::string>& argv, const std::vector<std::string>& env)
      : child_(argv, EnvMap(env), Terminal::kAll) {}
  void Type(const std::string& keys) { child_.Send(keys); }
  /// Reads the screen until it holds text count times.
  bool WaitFor(const std::string& text, int count = 1) {
    return child_.WaitFor(text, count, 15000 * TimeScale());
  }
  int Wait() { return child_.Wait(15000 * TimeScale()); }
  /// Types a line once the screen shows the prompt for the nth time.
  bool TypeAt(int prompt, const std::string& keys) {
    if (!WaitFor("TOVRA> ", prompt)) return false;
    Type(keys);
    return true;
  }
  bool EchoOn() const {
    termios t{};
    return tcgetattr(child_.terminal(), &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  /// Whether the program turned the terminal's echo off within 2 s (a
  /// terminal's settings tell no one when they change).
  bool WaitEchoOff() const {
    for (int i = 0; i < 100 && EchoOn(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !EchoOn();
  }
  void Signal(int signal) { child_.Signal(signal); }
  /// Sets the terminal's echo as a shell resuming a job may do.
  void SetEcho(bool on) {
    termios t{};
    if (tcgetattr(child_.terminal(), &t) != 0) return;
    if (on) t.c_lflag |= ECHO;
    else t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(child_.terminal(), TCSANOW, &t);
  }
  std::string screen() const { return child_.Output(); }

 private:
  static std::map<std::string, std::string> EnvMap(const std::vector<std::string>& env) {
    std::map<std::string, std::string> map;
    for (const std::string& e : env) {
      const size_t equals = e.find('=');
      map[e.substr(0, equals)] = equals == std::string::npos ? "" : e.substr(equals + 1);
    }
    return map;
  }
  ChildProcess child_;
};

// Holds what one client run needs: a configuration pointing at the simulator's ports, the command
// line and the environment. Declare it before the PtyClient, so that the client is gone before the
// temporary directory is removed.
struct Session {
  explicit Session(SimProcess& sim) {
    config =
        dir.Write("tovra.conf", "ProtocolPort = " + std::to_string(sim.Port("protocol")) +
                                    "\nTestLoginPort = " + std::to_string(sim.Port("logintest")) +
                                    "\nKeepAliveInterval = 1\nServerTimeout = 5\n");
    argv = TovraCommand();
    argv.push_back("--config");
    argv.push_back(config);
    for (const auto& e : sim.ClientEnv()) env.push_back(e.first + "=" + e.second);
    // Puts the history file under the temporary directory, away from the user's own, and lets a
    // second client with the same Session find it.
    env.push_back("XDG_STATE_HOME=" + dir.path() + "/state");
    env.push_back("TERM=vt100");
    env.push_back("LC_ALL=C.UTF-8");
  }
  std::string History() const {
    // A missing file reads as an empty string.
    std::ifstream in(dir.path() + "/state/tovra/history");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  TempDir dir;
  std::string config;
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

}  // namespace

TEST(LineEditorE2E, CompleteEditRecallAndAPasswordNeverShown) {
  SimProcess sim({"--user", "demo:s3cr3tpw", "--ka-interval", "1"});
  ASSERT_TRUE(sim.ready());
  Session session(sim);
  PtyClient tovra(session.argv, session.env);
  ASSERT_TRUE(tovra.WaitFor("TOVRA> ")) << tovra.screen();
  // Tab: a command word, then the shared start of three names, then one.
  ASSERT_TRUE(tovra.TypeAt(1, "se\tProto\tPo\t\r"));
  // The three tabs complete the keys to "set ProtocolPort", and the answer shows the simulator's
  // port from the configuration.
  ASSERT_TRUE(tovra.WaitFor("\tProtocolPort = \"" + std::to_string(sim.Port("protocol")) + "\""))
      << tovra.screen();
  // Ctrl-A, Ctrl-E, left and right.
  ASSERT_TRUE(tovra.TypeAt(2, "et KeepAliveInterval\x01s\x05\r"));
  // "et KeepAliveInterval" gets its missing s at the start through Ctrl-A; Ctrl-E returns to the
  // end.
  ASSERT_TRUE(tovra.WaitFor("\tKeepAliveInterval = \"1\"")) << tovra.screen();
  // From the start, two steps right and one left put the cursor after the s of "st", where the e
  // makes it "set Abc = 7".
  ASSERT_TRUE(tovra.TypeAt(3, "st Abc = 7\x01\x1b[C\x1b[C\x1b[De\r"));
  ASSERT_TRUE(tovra.TypeAt(4, "set Abc\r"));
  ASSERT_TRUE(tovra.WaitFor("\tAbc = \"7\"")) << tovra.screen();
  // Up recalls the line before.
  ASSERT_TRUE(tovra.TypeAt(5, "\x1b[A\r"));
  ASSERT_TRUE(tovra.WaitFor("\tAbc = \"7\"", 2)) << tovra.screen();
  // A letter beyond ASCII is edited as one character and kept as typed.
  ASSERT_TRUE(tovra.TypeAt(6, "set Caf = caf\xc3\xa9x\x1b[D\x7f\xc3\xa9\r"));
  ASSERT_TRUE(tovra.TypeAt(7, "set Caf\r"));
  // The cursor moved left over x, the delete key removed é and é was typed again. Had only one of
  // its two bytes gone, a stray byte would show here.
  ASSERT_TRUE(tovra.WaitFor("\tCaf = \"caf\xc3\xa9x\"")) << tovra.screen();
  ASSERT_TRUE(tovra.TypeAt(8, "login demo\r"));
  ASSERT_TRUE(tovra.WaitFor("Enter Password: ")) << tovra.screen();
  tovra.Type("s3cr3tpw\r");
  ASSERT_TRUE(tovra.WaitFor("\tLogin was successful")) << tovra.screen();
  // No keys are sent: this only waits until the login is over and the ninth prompt is up.
  ASSERT_TRUE(tovra.TypeAt(9, ""));
  tovra.Type("quit\r");
  EXPECT_EQ(tovra.Wait(), 255);
  EXPECT_EQ(tovra.screen().find("s3cr3tpw"), std::string::npos) << tovra.screen();
  // The recalled "set Abc" ran twice in a row but is stored once, and the login line has no
  // password.
  EXPECT_EQ(session.History(),
            "set ProtocolPort\nset KeepAliveInterval\nset Abc = 7\nset Abc\n"
            "set Caf = caf\xc3\xa9x\nset Caf\nlogin demo\nquit\n");
  struct stat st {};
  ASSERT_EQ(stat((session.dir.path() + "/state/tovra/history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // quit ended the open session with exactly one logout request.
  EXPECT_EQ(CountOf(sim.Log(), "<- Logout Request"), 1) << sim.Log();

  // The next run recalls the last run's lines.
  PtyClient again(session.argv, session.env);
  ASSERT_TRUE(again.TypeAt(1, "\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\r"));
  // Five steps up pass quit, login demo, set Caf and the Caf assignment to reach "set Abc". The
  // line is remembered but the variable is not, so a new process does not find it.
  EXPECT_TRUE(again.WaitFor("\tVariable 'Abc' was not found")) << again.screen();
  ASSERT_TRUE(again.TypeAt(2, "abort\r"));
  EXPECT_EQ(again.Wait(), 255);
}

TEST(LineEditorE2E, SignalsLogOffAndGiveTheEchoBack) {
  struct Case {
    int signal;
    const char* typed;  // after the login
    const char* prompt;
  };
  // SIGTERM arrives at the command prompt, SIGINT at the password prompt of a second login, both
  // with a session open.
  const Case cases[] = {{SIGTERM, "", "TOVRA> "}, {SIGINT, "login demo\r", "Enter Password: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    SimProcess sim({"--user", "demo:demo", "--ka-interval", "1"});
    ASSERT_TRUE(sim.ready());
    Session session(sim);
    PtyClient tovra(session.argv, session.env);
    ASSERT_TRUE(tovra.WaitFor("TOVRA> ")) << tovra.screen();
    tovra.Type("login demo demo\r");
    ASSERT_TRUE(tovra.WaitFor("\tLogin was successful")) << tovra.screen();
    ASSERT_TRUE(tovra.WaitFor("TOVRA> ", 2)) << tovra.screen();
    tovra.Type(c.typed);
    // The first login carried its password, so the password prompt is awaited once; the command
    // prompt is due for the second time.
    ASSERT_TRUE(tovra.WaitFor(c.prompt, *c.typed ? 1 : 2)) << tovra.screen();
    // The signal must arrive while echo is off, or the later EchoOn check would prove nothing.
    if (*c.typed) {
      ASSERT_TRUE(tovra.WaitEchoOff());
    }
    tovra.Signal(c.signal);
    EXPECT_EQ(tovra.Wait(), 255);
    EXPECT_TRUE(tovra.EchoOn());
    EXPECT_NE(tovra.screen().find("\tLogout Successful"), std::string::npos) << tovra.screen();
    EXPECT_TRUE(sim.WaitForLog("session of \"demo\" ended")) << sim.Log();
  }
}

// Ctrl-\ at the password prompt still ends tovra by its signal, with the
// terminal's echo back.
TEST(LineEditorE2E, QuitKeyAtThePasswordPromptGivesTheEchoBack) {
  SimProcess sim({"--user", "demo:demo"});
  ASSERT_TRUE(sim.ready());
  Session session(sim);
  PtyClient tovra(session.argv, session.env);
  ASSERT_TRUE(tovra.TypeAt(1, "login demo\r"));
  ASSERT_TRUE(tovra.WaitFor("Enter Password: ")) << tovra.screen();
  ASSERT_TRUE(tovra.WaitEchoOff());
  tovra.Signal(SIGQUIT);
  EXPECT_EQ(tovra.Wait(), -1);  // ended by the signal
  EXPECT_TRUE(tovra.EchoOn());
}

// Stopped at the password prompt and continued by a shell that turned the
// echo back on: the prompt turns it off again before the password is typed.
TEST(LineEditorE2E, PasswordPromptContinuedAfterAStopKeepsEchoOff) {
  SimProcess sim({"--user", "demo:pw-hidden9"});
  ASSERT_TRUE(sim.ready());
  Session session(sim);
  PtyClient tovra(session.argv, session.env);
  ASSERT_TRUE(tovra.TypeAt(1, "login demo\r"));
  ASSERT_TRUE(tovra.WaitFor("Enter Password: ")) << tovra.screen();
  ASSERT_TRUE(tovra.WaitEchoOff());
  tovra.Signal(SIGSTOP);
  // Done while the program is stopped, so that only its handling of the continue can turn echo off
  // again.
  tovra.SetEcho(true);
  tovra.Signal(SIGCONT);
  // Must hold before the password is typed, or the terminal itself would echo it onto the screen
  // searched below.
  EXPECT_TRUE(tovra.WaitEchoOff());
  tovra.Type("pw-hidden9\r");
  ASSERT_TRUE(tovra.WaitFor("\tLogin was successful")) << tovra.screen();
  EXPECT_EQ(tovra.screen().find("pw-hidden9"), std::string::npos) << tovra.screen();
  ASSERT_TRUE(tovra.TypeAt(2, "abort\r"));
  EXPECT_EQ(tovra.Wait(), 255);
}

#else

TEST(LineEditorE2E, NeedsLibedit) {
  GTEST_SKIP() << "built without libedit: install libedit-dev to test line editing";
}

#endif
