// The manual page against the program it describes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/SimProcess.h"

namespace {

// Reads the whole page into one string. A file that cannot be opened yields an empty string rather
// than an error, so a caller has to check for that itself.
std::string ManualPage() {
  std::ifstream in(std::string(TOVRA_SOURCE_DIR) + "/docs/tovra.1");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SimDocs, ManualPageNamesEveryCommandOfTheHelpText) {
  SimProcess sim({"--family", "hp"});
  ASSERT_TRUE(sim.ready());
  ChildProcess tovra({TOVRA_BINARY}, sim.ClientEnv());
  tovra.Send("help\n");
  // Ends the shell's input after the one command, so that Wait is not left with a shell still
  // reading for more.
  tovra.CloseInput();
  tovra.Wait();
  std::string help = tovra.Output();
  std::string page = ManualPage();
  ASSERT_FALSE(page.empty());
  // Each help line "\t\tword ..." names a command the page must describe.
  std::istringstream lines(help);
  int commands = 0;
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (line.rfind("\t\t", 0) != 0) continue;
    // The word runs from offset 2 to the next space. In "\t\thelp me" the space is at 6, so the
    // length is 4; a line without a space is taken to its end.
    std::string word = line.substr(
        2, line.find(' ', 2) == std::string::npos ? std::string::npos : line.find(' ', 2) - 2);
    ++commands;
    // The newline before the macro ties it to the start of a line, and the newline or space after
    // the word keeps a longer name from matching: ".B helper" does not describe "help".
    bool described = page.find("\n.B " + word + "\n") != std::string::npos ||
                     page.find("\n.BR " + word + " ") != std::string::npos ||
                     page.find("\n.BI " + word + " ") != std::string::npos ||
                     page.find("\n.BR \"" + word + " ") != std::string::npos;
    EXPECT_TRUE(described) << word;
  }
  // Guards the loop above: if the help text changed its indentation, no line would match and the
  // loop would pass without having checked a command.
  EXPECT_EQ(commands, 9) << help;
  for (const char* name :
       {"ETC", "TOVRA_DNS_PORT", "TOVRA_DNS_TIMEOUT", "ServerTimeout", "resolv2", "EXIT STATUS"}) {
    EXPECT_NE(page.find(name), std::string::npos) << name;
  }
}

TEST(SimDocs, ManualPageFormatsWithoutWarnings) {
  if (ChildProcess({"sh", "-c", "command -v groff"}, {}).Wait() != 0)
    GTEST_SKIP() << "groff not installed";
  for (const char* page : {"tovra.1", "tovra-sim.1"}) {
    ChildProcess groff(
        {"groff", "-man", "-Tutf8", "-ww", "-z", std::string(TOVRA_SOURCE_DIR) + "/docs/" + page},
        {});
    EXPECT_EQ(groff.Wait(), 0) << page;
    EXPECT_EQ(groff.Errors(), "") << page;
  }
}

TEST(SimDocs, ManualPageHasTheSectionsOfAUserTool) {
  std::string page = ManualPage();
  for (const char* section :
       {".SH OPTIONS", ".SH SIGNALS", ".SH DIAGNOSTICS", ".SH EXIT STATUS", ".SH FILES"}) {
    EXPECT_NE(page.find(section), std::string::npos) << section;
  }
  // Each outcome of the shell's diagnostics table is a text the program has.
  for (const char* outcome : {"Login/Logout Failed on login (-4)", "User is NOT logged in (-8)",
                              "Error or timeout waiting for logout response (-6)"}) {
    EXPECT_NE(page.find(outcome), std::string::npos) << outcome;
  }
}

TEST(SimDocs, SimulatorVersionAndUnknownOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err_has;
  };
  // The expected version line is joined by the preprocessor, so TOVRA_VERSION has to be a string
  // literal.
  const Case cases[] = {
      {{"--version"}, 0, "tovra-sim " TOVRA_VERSION "\n", ""},
      {{"-V"}, 0, "tovra-sim " TOVRA_VERSION "\n", ""},
      {{"--bogus"}, 2, "", "tovra-sim: unknown option --bogus\n"},
      {{"--bogus", "x"}, 2, "", "tovra-sim: unknown option --bogus\n"},
      {{"--user"}, 2, "", "tovra-sim: --user needs a value\n"},
      {{"stray"}, 2, "", "tovra-sim: unknown argument stray\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {TOVRA_SIM_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess sim(argv, {});
    EXPECT_EQ(sim.Wait(5000), c.status) << c.args[0];
    EXPECT_EQ(sim.Output(), c.out) << c.args[0];
    // Standard error needs only to contain the text, while standard output above has to match in
    // full.
    EXPECT_NE(sim.Errors().find(c.err_has), std::string::npos) << sim.Errors();
  }
}

}  // namespace
