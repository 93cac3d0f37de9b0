/*
 * Calls the shell's command functions directly, without a child process, and checks what they
 * print and what they leave behind. A line passes through SplitCommandLine into a word and an
 * argument, then through ExecuteCommand, which works on the global auth. The fixture replaces auth
 * for each test, so settings and log state carry over from one Run to the next within a test but
 * not between tests. The debug tests also look at the file system, because which files may become
 * a log, and with what mode, is part of the behaviour.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "app/Commands.h"
#include "app/Globals.h"
#include "app/Shell.h"
#include "tests/StubAuth.h"
#include "tests/TovraProcess.h"

namespace {

/// Runs commands in process against a fresh store and returns what they print.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override { auth = new StubAuth; }
  // Debugging is switched off while auth still exists, because the log state lives in
  // auth->LogFile. Deleting auth first would leave DoDebug without its object, and a log left on
  // would outlast the test.
  void TearDown() override {
    char off[] = "off";
    DoDebug(off);
    delete auth;
    auth = nullptr;
  }

  std::string Run(const std::string& line) {
    // SplitCommandLine takes a char*, so it gets a writable copy with a closing NUL. The copy
    // lives until the command has run, which keeps word and arg usable if they point into it.
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    char* word = nullptr;
    char* arg = nullptr;
    SplitCommandLine(buffer.data(), &word, &arg);
    testing::internal::CaptureStdout();
    ExecuteCommand(word, arg);
    // Pushes out what stdio still buffers while the capture is in place, so the text lands in this
    // command's result and not in a later one.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

// A file that cannot be opened reads as an empty string, so callers that compare with real text
// fail on a missing file too.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The word ends at the first blank or tab. The argument keeps its inner blanks but loses the white
// space around it, a carriage return and newline included. When either is missing the result is an
// empty string, not null.
TEST(ShellSplitTest, WordAndArgument) {
  struct Case {
    const char* line;
    const char* word;
    const char* arg;
  } cases[] = {
      {"list\n", "list", ""},
      {"  \tset  Foo = a b \t\r\n", "set", "Foo = a b"},
      {"login user pass word", "login", "user pass word"},
      {"", "", ""},
      {"   \t ", "", ""},
      {"debug\ton file name", "debug", "on file name"},
  };
  for (const Case& c : cases) {
    std::string copy = c.line;
    std::vector<char> buffer(copy.begin(), copy.end());
    buffer.push_back('\0');
    char* word = nullptr;
    char* arg = nullptr;
    SplitCommandLine(buffer.data(), &word, &arg);
    EXPECT_STREQ(word, c.word) << c.line;
    EXPECT_STREQ(arg, c.arg) << c.line;
  }
}

TEST_F(ShellTest, HelpText) {
  // Also shows that the command word matches in any case and that help ignores its argument.
  EXPECT_EQ(Run("HeLp whatever"),
            "\n\tAvailable commands\n"
            "\t\tlogin [username [password]]\n"
            "\t\tlogout\n"
            "\t\tstatus\n"
            "\t\tlist\n"
            "\t\tset name [ = value]\n"
            "\t\tunset name\n"
            "\t\tdebug on | off [filename]\n"
            "\t\tquit\n"
            "\t\tabort (no-logout)\n"
            "\n");
}

// The steps share one store and run in order, so moving a row changes what later ones print. Names
// are case-sensitive though command words are not: Foo is found, foo is not. The first '=' divides
// name from value, so "Foo = a = b" stores "a = b". A list shows entries in the order they were
// set, after the TestLoginPort that is there from the start, and masks the password.
TEST_F(ShellTest, SetUnsetAndList) {
  struct Step {
    const char* line;
    const char* printed;
  } steps[] = {
      {"set", "Invalid parameter\n"},
      {"set =x", "Invalid parameter\n"},
      {"set Nope", "\tVariable 'Nope' was not found\n"},
      {"set  Foo \t=  a = b", ""},
      {"set Foo", "\tFoo = \"a = b\"\n"},
      {"set foo", "\tVariable 'foo' was not found\n"},
      {"set Empty =", ""},
      {"SET TestLoginName = other", ""},
      {"LIST",
       "\tTestLoginPort = \"8080\"\n\tFoo = \"a = b\"\n\tEmpty = \"\"\n"
       "\tTestLoginName = \"other\"\n\n"},
      {"unset", "Invalid parameter\n"},
      {"unset Nope", "\tVariable 'Nope' was not found\n"},
      {"unset Foo", ""},
      {"set Password = secret", ""},
      {"set Password", "\tPassword = \"********\"\n"},
      {"list",
       "\tTestLoginPort = \"8080\"\n\tEmpty = \"\"\n\tTestLoginName = \"other\"\n"
       "\tPassword = \"********\"\n\n"},
      {"", "\tUnknown command ''\n"},
      {"frobnicate now", "\tUnknown command 'frobnicate'\n"},
  };
  for (const Step& s : steps) EXPECT_EQ(Run(s.line), s.printed) << s.line;
}

TEST_F(ShellTest, SetStoresTextThatReadsAsANumber) {
  Run("set KeepAliveInterval = 30");
  // set keeps the text as typed and does not guess a type; the conversion to 30 happens when Value
  // is asked for an int.
  EXPECT_EQ(auth->Find("KeepAliveInterval")->Kind(), BLData::kString);
  int n = 0;
  EXPECT_EQ(auth->Value("KeepAliveInterval", &n), 0);
  EXPECT_EQ(n, 30);
}

TEST_F(ShellTest, DebugModes) {
  TempDir dir;
  // The name contains blanks, so the test fails if only the first word after "on" is taken as the
  // file.
  std::string file = dir.path() + "/log with blank.txt";
  EXPECT_EQ(Run("debug"), "\tERROR: first param must be 'on' or 'off'\n");
  EXPECT_EQ(Run("debug maybe x"), "\tERROR: first param must be 'on' or 'off'\n");
  EXPECT_EQ(Run("debug off"), "\tDebugging disabled\n");
  EXPECT_EQ(Run("debug ON " + file), "\tDebugging enabled\n");
  EXPECT_NE(auth->LogFile, nullptr);
  auth->RecordError("an outcome");
  EXPECT_EQ(Run("debug Off ignored"), "\tDebugging disabled\n");
  EXPECT_EQ(auth->LogFile, nullptr);

  std::string text = ReadFile(file);
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  // Both switches are logged themselves: the line for "off" is written before the file is closed,
  // which gives three lines with the outcome between them.
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0].substr(24), "Debugging enabled");
  EXPECT_EQ(lines[1].substr(24), "an outcome");
  EXPECT_EQ(lines[2].substr(24), "Debugging disabled");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // A new log can be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string missing = dir.path() + "/no/such/dir/log";
  // A failed open must leave the log state as it was. The first attempt finds no log and leaves
  // none; the one after a plain "debug on" finds stderr and leaves stderr in place.
  EXPECT_EQ(Run("debug on " + missing), "\tERROR: Unable to open " + missing + " for writing\n");
  EXPECT_EQ(auth->LogFile, nullptr);
  EXPECT_EQ(Run("debug on"), "\tDebugging enabled\n");
  EXPECT_EQ(auth->LogFile, stderr);
  EXPECT_EQ(Run("debug on " + missing), "\tERROR: Unable to open " + missing + " for writing\n");
  EXPECT_EQ(auth->LogFile, stderr);
}

TEST_F(ShellTest, DebugOnAnExistingFileTruncatesItAndNarrowsItsMode) {
  TempDir dir;
  std::string file = dir.Write("old.log", "earlier text\n");
  // Sets the wide mode explicitly, so that the change to 0600 is seen whatever the umask made of
  // the new file.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(Run("debug on " + file), "\tDebugging enabled\n");
  EXPECT_EQ(Run("debug off"), "\tDebugging disabled\n");
  std::string text = ReadFile(file);
  EXPECT_EQ(text.find("earlier"), std::string::npos) << text;
  // Skips the 24 characters of the stamp and takes 18, the message and its newline, so the new log
  // starts at the very beginning of the file.
  EXPECT_EQ(text.substr(24, 18), "Debugging enabled\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A device is written to but keeps its own mode.
  struct stat before {};
  ASSERT_EQ(stat("/dev/null", &before), 0);
  EXPECT_EQ(Run("debug on /dev/null"), "\tDebugging enabled\n");
  EXPECT_EQ(Run("debug off"), "\tDebugging disabled\n");
  struct stat after {};
  ASSERT_EQ(stat("/dev/null", &after), 0);
  // The full mode is compared with the one read before, not with a fixed value, since the device's
  // permissions belong to the system.
  EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(ShellTest, DebugOnAFifoWithoutReaderIsRefusedAtOnce) {
  TempDir dir;
  std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A plain blocking open for writing would wait here until somebody opened the other end, and the
  // shell would hang with it.
  EXPECT_EQ(Run("debug on " + fifo), "\tERROR: Unable to open " + fifo + " for writing\n");
  EXPECT_EQ(auth->LogFile, nullptr);
}

// A link is followed only to what keeps nothing: /dev/stderr (our own
// standard error) and the null device.
TEST_F(ShellTest, DebugOnThroughALinkTakesStandardErrorAndTheNullDevice) {
  EXPECT_EQ(Run("debug on /dev/stderr"), "\tDebugging enabled\n");
  // Naming /dev/stderr gives the same stream as "debug on" without a file, not a second one opened
  // on the same target.
  EXPECT_EQ(auth->LogFile, stderr);
  EXPECT_EQ(Run("debug off"), "\tDebugging disabled\n");
  TempDir dir;
  const std::string link = dir.path() + "/null";
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  EXPECT_EQ(Run("debug on " + link), "\tDebugging enabled\n");
  EXPECT_NE(auth->LogFile, nullptr);
  EXPECT_EQ(Run("debug off"), "\tDebugging disabled\n");
  // A link to a file that does not exist yet creates nothing.
  const std::string dangling = dir.path() + "/dangling";
  // The link points to a name that does not exist. An open that follows links and may create files
  // would make it, which the access check below would notice.
  ASSERT_EQ(symlink((dir.path() + "/made").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(Run("debug on " + dangling), "\tERROR: Unable to open " + dangling + " for writing\n");
  EXPECT_NE(access((dir.path() + "/made").c_str(), F_OK), 0);
}

// The log holds what recovers a password offline: debug on takes only a
// file of ours that no other name reaches (or a device), never follows a
// symbolic link, and changes nothing of what it refuses.
TEST_F(ShellTest, DebugOnRefusesFilesThatAreNotOnlyOurs) {
  TempDir dir;
  const std::string target = dir.Write("target", "keep me\n");
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string hard = dir.path() + "/hard";
  // target now has two names. A hard link looks like any regular file, so only its link count
  // gives it away.
  ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
  const std::string foreign = dir.Write("foreign", "theirs\n");
  ASSERT_EQ(chmod(foreign.c_str(), 0666), 0);
  // Giving a file to another user normally needs root, so the outcome is kept and decides whether
  // the last case can run.
  const bool can_chown = chown(foreign.c_str(), 65534, 65534) == 0;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // With a reader present an open for writing would succeed, so this refusal has to come from the
  // file's type, unlike in the test of a FIFO without a reader. O_NONBLOCK lets this open return
  // although nobody writes yet.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  struct Case {
    std::string path;
    const char* reason;
    std::string kept;  // the file the refusal must leave as it was
    std::string text;
  } cases[] = {
      {link, "symbolic link", target, "keep me\n"},
      {hard, "hard links", target, "keep me\n"},
      {fifo, "not a regular file", "", ""},
      {foreign, "another user", foreign, "theirs\n"},
  };
  for (const Case& c : cases) {
    // Without the change of owner the file is still ours, and debug on would accept and truncate
    // it.
    if (c.path == foreign && !can_chown) continue;  // needs root; reported below
    SCOPED_TRACE(c.path);
    // The reason goes to standard error, while standard output carries the same general message
    // for each case, so both are captured.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run("debug on " + c.path), "\tERROR: Unable to open " + c.path + " for writing\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(auth->LogFile, nullptr);
    // The FIFO has no content to compare, and reading it here would not tell anything about the
    // refusal.
    if (!c.kept.empty()) {
      EXPECT_EQ(ReadFile(c.kept), c.text);
    }
  }
  struct stat st {};
  ASSERT_EQ(stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);  // not ours to narrow either
  close(reader);
  // Comes last so that the other cases have run and been checked by then; the test is reported as
  // skipped instead of passed, which keeps the gap visible.
  if (!can_chown) GTEST_SKIP() << "not root: a file of another user cannot be made here";
}
