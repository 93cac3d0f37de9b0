// The manual page against the program it describes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/SimProcess.h"

namespace {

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
  tovra.CloseInput();
  tovra.Wait();
  std::string help = tovra.Output();
  std::string page = ManualPage();
  ASSERT_FALSE(page.empty());
  // Each help line "\t\tword ..." names a command the page must describe.
  std::istringstream lines(help);
  int commands = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("\t\t", 0) != 0) continue;
    std::string word = line.substr(2, line.find(' ', 2) == std::string::npos
                                          ? std::string::npos
                                          : line.find(' ', 2) - 2);
    ++commands;
    bool described = page.find("\n.B " + word + "\n") != std::string::npos ||
                     page.find("\n.BR " + word + " ") != std::string::npos ||
                     page.find("\n.BI " + word + " ") != std::string::npos ||
                     page.find("\n.BR \"" + word + " ") != std::string::npos;
    EXPECT_TRUE(described) << word;
  }
  EXPECT_EQ(commands, 9) << help;
  for (const char* name :
       {"ETC", "TOVRA_DNS_PORT", "TOVRA_DNS_TIMEOUT", "ServerTimeout", "resolv2", "EXIT STATUS"}) {
    EXPECT_NE(page.find(name), std::string::npos) << name;
  }
}

TEST(SimDocs, ManualPageFormatsWithoutWarnings) {
  if (system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff not installed";
  ChildProcess groff({"groff", "-man", "-Tutf8", "-ww", "-z",
                      std::string(TOVRA_SOURCE_DIR) + "/docs/tovra.1"},
                     {});
  EXPECT_EQ(groff.Wait(), 0);
  EXPECT_EQ(groff.Errors(), "");
}

}  // namespace
