/*
 * Runs the built program as a child process, hands it a whole script as standard input and checks
 * the exit status and output once it has ended. Typed lines do not show up in the expected text,
 * so it consists of prompts and answers alone. End of input acts as quit and would add logout
 * lines, which is why scripts that test something else finish with abort. An extra command placed
 * before that abort shows that the shell reads on correctly after the case under test.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/FakeNameServer.h"
#include "tests/HPShell.h"
#include "tests/TovraProcess.h"

// With arguments there is no prompt and the status is 0 instead of 255; the second argument, "b",
// leaves no trace in the output.
TEST(ShellE2E, CommandLineModeEchoesFirstArgument) {
  FakeNameServer dns;
  dns.AddAddress("dasprotocol", "127.0.0.1");
  TempDir etc;
  ProcessOptions o;
  o.env = dns.Env(etc);
  o.args = {"a", "b"};
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "This is a Digital system\nCommand was a\n");
}

namespace {

const char* const kStart = kHPShellStart;

}  // namespace

// Command words match in any case. The logout fails here, yet the shell still ends, and its -1
// arrives as 255.
TEST(ShellE2E, QuitLogsOutAndEndsWithMinusOne) {
  ProcessResult r = RunHPShell("Quit\n");
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(r.out, std::string(kStart) +
                       "TOVRA> \tAn Error occured while logging out (-1)\n"
                       "Exiting...\n");
}

TEST(ShellE2E, EndOfInputActsAsQuit) {
  // The script has no quit, so the logout text can only come from the end of input. What status
  // prints is not fixed here, hence a search instead of a full comparison.
  ProcessResult r = RunHPShell("sTaTuS\n");
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_NE(r.out.find("TOVRA> \tAn Error occured while logging out (-1)\nExiting...\n"),
            std::string::npos)
      << r.out;
}

TEST(ShellE2E, AbortEndsAtOnce) {
  // Leading blanks are skipped, and the list after abort is never run. No logout is tried, though
  // the status is the same as quit's.
  ProcessResult r = RunHPShell("   abort\nlist\n");
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(r.out, std::string(kStart) + "TOVRA> ");
}

TEST(ShellE2E, LongLinesAreTakenNinetyNineCharactersAtATime) {
  // 150 characters: the first 99 are one line, the remaining 51 the next.
  std::string word(150, 'x');
  // A line of exactly 99 characters is one line, its newline included.
  std::string exact(99, 'y');
  // If the newline after the 99 y's were left behind, it would be read as an empty line and give
  // one more "Unknown command" answer.
  ProcessResult r = RunHPShell(word + "\n" + exact + "\nabort\n");
  EXPECT_EQ(r.out, std::string(kStart) + "TOVRA> \tUnknown command '" + std::string(99, 'x') +
                       "'\nTOVRA> \tUnknown command '" + std::string(51, 'x') +
                       "'\nTOVRA> \tUnknown command '" + exact + "'\nTOVRA> ");
}

TEST(ShellE2E, OverLongLoginLineIsRefusedAndItsRestDropped) {
  // A login or logout line cut at 99 characters would run its tail, part of
  // a password, as a command that echoes it; other commands keep the split.
  const std::string tail = "SECRETTAIL";
  struct Case {
    std::string line;
    std::string expected;
  };
  // "login bob " has 10 characters, so a cut at 99 falls after 89 p's and the tail lies wholly
  // beyond it. "set X = " has 8, so 91 p's stay with it and the remaining 4 plus the tail run as
  // the next command.
  const std::string pad(95, 'p');
  const Case cases[] = {
      {"login bob " + pad + tail, "TOVRA> \tERROR: line too long\n"},
      {"  LOGOUT bob " + pad + tail, "TOVRA> \tERROR: line too long\n"},
      // 99 characters with their newline still fit: the login goes ahead.
      {"login bob " + std::string(89, 'p'), "TOVRA> \t (-1)\n"},
      {"set X = " + pad + tail,
       "TOVRA> TOVRA> \tUnknown command '" + std::string(4, 'p') + tail + "'\n"},
  };
  for (const Case& c : cases) {
    // The answer to "set Y" proves that just the rest of the long line was dropped and the line
    // after it is read whole.
    ProcessResult r = RunHPShell(c.line + "\nset Y\nabort\n");
    EXPECT_EQ(r.out,
              std::string(kStart) + c.expected + "TOVRA> \tVariable 'Y' was not found\nTOVRA> ")
        << c.line;
    // The set row is left out because its tail is expected in the output.
    if (c.line.find("set") != 0) {
      EXPECT_EQ(r.out.find(tail), std::string::npos) << c.line;
    }
  }
}

TEST(ShellE2E, NulInThePasswordLineDropsOnlyThatLine) {
  std::string input = "login someone\nsec";
  // The NUL is appended by itself, since one inside a string literal would end the text when it is
  // turned into a std::string.
  input += '\0';
  input += "ret\nset Y\nabort\n";
  ProcessResult r = RunHPShell(input);
  EXPECT_EQ(r.out, std::string(kStart) +
                       "TOVRA> Enter Password: \t (-1)\n"
                       "TOVRA> \tVariable 'Y' was not found\nTOVRA> ");
}

TEST(ShellE2E, LoginOnHPGathersCredentialsThenFails) {
  // The password prompt reads a line as it comes when input is not a terminal.
  ProcessResult r = RunHPShell("login\nsomeone\nsecret\nlogin someone\nsecret\nabort\n");
  EXPECT_EQ(r.out, std::string(kStart) +
                       "TOVRA> Enter Username: Enter Password: \t (-1)\n"
                       "TOVRA> Enter Password: \t (-1)\n"
                       "TOVRA> ");
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
}

TEST(ShellE2E, DebugWithoutFileLogsToStandardErrorAgainAfterOff) {
  // The word after "off" is ignored, and a second "debug on" has to log again after the first was
  // switched off.
  ProcessResult r = RunHPShell("debug on\ndebug off\nDEBUG On\ndebug off x\nabort\n");
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(r.out, std::string(kStart) +
                       "TOVRA> \tDebugging enabled\n"
                       "TOVRA> \tDebugging disabled\n"
                       "TOVRA> \tDebugging enabled\n"
                       "TOVRA> \tDebugging disabled\n"
                       "TOVRA> ");
  // Month and hour padded with a blank, the other fields with zeros.
  const std::regex stamp(
      R"(^[ 1][0-9]-[0-3][0-9]-[0-9]{2} [ 12][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3} - )");
  std::vector<std::string> lines;
  std::stringstream s(r.err);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  const char* expected[] = {"Debugging enabled", "Debugging disabled", "Debugging enabled",
                            "Debugging disabled"};
  // Stops the test on a wrong count, since the loop below indexes expected, which has four
  // entries.
  ASSERT_EQ(lines.size(), 4u) << r.err;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_search(lines[i], stamp)) << lines[i];
    // The stamp is 24 characters wide: 8 for the date, a blank, 12 for the time with milliseconds,
    // and 3 for " - ".
    EXPECT_EQ(lines[i].substr(24), expected[i]);
  }
}
