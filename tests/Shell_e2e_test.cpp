#include <gtest/gtest.h>

#include "tests/TovraProcess.h"

TEST(ShellE2E, CommandLineModeEchoesFirstArgument) {
  ProcessOptions o;
  o.args = {"a", "b"};
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find("Command was a\n"), std::string::npos) << r.out;
}
