// The login and logout commands of the built binary on an HP system, whose
// operations fail at once without any network: what is asked, and when.
#include <gtest/gtest.h>

#include <string>

#include "tests/FakeNameServer.h"
#include "tests/HPShell.h"
#include "tests/TovraProcess.h"

namespace {

const char* const kStart = kHPShellStart;

/// Every run ends with abort, so that only the commands under test print.
ProcessResult RunHPShellThenAbort(const std::string& input) {
  return RunHPShell(input + "abort\n");
}

TEST(LoginCommandsE2E, PromptsForWhatIsMissing) {
  // The HP method records no message: the status text stays empty.
  struct Case {
    const char* input;
    const char* shown;
  } cases[] = {
      {"login\nbob\npw\n", "TOVRA> Enter Username: Enter Password: \t (-1)\n"},
      {"login bob\npw\n", "TOVRA> Enter Password: \t (-1)\n"},
      {"login bob pw\n", "TOVRA> \t (-1)\n"},
      // Other methods than Toshiba gather a name and a password for logout.
      {"logout\nbob\npw\n", "TOVRA> Enter Username: Enter Password: \t (-1)\n"},
      {"logout bob\npw\n", "TOVRA> Enter Password: \t (-1)\n"},
      {"logout bob pw\n", "TOVRA> \t (-1)\n"},
      {"set Username = bob\nset Password = pw\nlogout\n", "TOVRA> TOVRA> TOVRA> \t (-1)\n"},
      {"set Password = pw\nlogout\nbob\n", "TOVRA> TOVRA> Enter Username: \t (-1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ProcessResult r = RunHPShellThenAbort(c.input);
    EXPECT_EQ(r.out, std::string(kStart) + c.shown + "TOVRA> ");
    EXPECT_EQ(r.exit_status, 255);
  }
}

TEST(LoginCommandsE2E, EndOfInputAtThePromptsLeavesThemEmpty) {
  FakeNameServer dns;
  dns.AddAddress("hpauth", "127.0.0.1");
  TempDir etc;
  ProcessOptions o;
  o.env = dns.Env(etc);
  o.input = "login\n";
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.out, std::string(kStart) +
                       "TOVRA> Enter Username: Enter Password: \t (-1)\n"
                       "TOVRA> \tAn Error occured while logging out (-1)\nExiting...\n");
}

TEST(LoginCommandsE2E, AnOverlongPasswordLineNeverRunsAsACommand) {
  // Around the 255 characters that the password buffer holds, with and
  // without a CR: nothing of the line comes back as a command.
  const std::string lines[] = {std::string(300, 'p') + "\n", std::string(254, 'p') + "\r\n",
                               std::string(255, 'p') + "\n", std::string(255, 'p') + "\r\n"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.size());
    ProcessResult r = RunHPShellThenAbort("login bob\n" + line);
    EXPECT_EQ(r.out, std::string(kStart) + "TOVRA> Enter Password: \t (-1)\nTOVRA> ");
  }
}

}  // namespace
