/*
 * Checks the notes on mistyped input at two levels: SuggestCommand is called directly on a table
 * of words, then the built binary is fed commands through RunHPShell. The second test compares
 * both output streams whole, so an extra note fails it as surely as a lost one.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/Hints.h"
#include "tests/HPShell.h"

TEST(Hints, OneEditAwayFromACommand) {
  const struct {
    const char* typed;
    const char* hint;  // null: no hint
  } cases[] = {
      {"lgoin", "login"},     // neighbours swapped
      {"logni", "login"},     // the last two swapped
      {"LOGIM", "login"},     // one changed, case ignored
      {"logi", "login"},      // one missing
      {"statuss", "status"},  // one too many
      {"lst", "list"},
      {"ste", "set"},
      {"unst", "unset"},
      {"hlep", "help"},
      {"login", nullptr},  // a command is no typo (the table never gets
                           // here)
      {"lgn", nullptr},    // two edits
      {"xyzzy", nullptr},
      {"", nullptr},
      {"averyveryverylongwordthatisnocommand", nullptr},
  };
  for (const auto& c : cases) {
    const char* got = SuggestCommand(c.typed);
    if (c.hint == nullptr) {
      // Compares the pointer itself; got is streamed only after a failure, when it is not null.
      EXPECT_EQ(got, nullptr) << c.typed << " -> " << got;
    } else {
      // Compares the text, and a null got counts as a failure.
      EXPECT_STREQ(got, c.hint) << c.typed;
    }
  }
}

TEST(HintsE2E, TyposAndDoubtfulValuesAreNotedOnStandardError) {
  // The value 1O ends in a capital letter O, not a zero.
  ProcessResult r = RunHPShell(
      "lgoin\nfoo\nset testloginport = 5\nset KeepAliveInterval = 1O\n"
      "set TestLoginPort = 70000\nset TestLoginPort = 8081\nset ServerTimeout = -3\n"
      "set Zed = x\nset Zed = y\nabort\n");
  // Standard output is what it always was.
  EXPECT_EQ(r.out, std::string(kHPShellStart) +
                       "TOVRA> \tUnknown command 'lgoin'\n"
                       "TOVRA> \tUnknown command 'foo'\n"
                       "TOVRA> TOVRA> TOVRA> TOVRA> TOVRA> TOVRA> TOVRA> TOVRA> ");
  // Nothing is noted for foo, port 8081, the timeout of -3 or either set of Zed.
  EXPECT_EQ(r.err,
            "tovra: did you mean 'login'? (help lists the commands)\n"
            "tovra: warning: testloginport is a new variable; names differ in letter case "
            "and TestLoginPort exists\n"
            "tovra: warning: KeepAliveInterval is read as a number, and \"1O\" is not one\n"
            "tovra: warning: TestLoginPort is read as a port number (0 to 65535), and \"70000\" "
            "is not one\n");
}
