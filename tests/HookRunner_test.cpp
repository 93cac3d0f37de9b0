// The hook runner starts one hook at a time, in the order asked, so that a
// session's OnDown has ended before the next session's OnUp begins.
#include "service/Hooks.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "service/EventLoop.h"
#include "tests/TovraProcess.h"

namespace {

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Turns the loop and reaps until no hook runs or waits (bounded).
void RunOut(service::EventLoop& loop, service::HookRunner& hooks) {
  for (int i = 0; i < 500 && hooks.Running() > 0; ++i) {
    hooks.Reap();
    loop.Turn(20);
  }
}

TEST(HookRunner, HooksRunOneAfterTheOtherInTheOrderAsked) {
  TempDir dir;
  chmod(dir.path().c_str(), 0700);
  const std::string out = dir.path() + "/order";
  // The first is slow, as a script that sets up routes may be.
  const std::string slow =
      dir.Write("slow", "#!/bin/sh\necho \"$TOVRA_EVENT start\" >>" + out +
                            "\nsleep 0.3\necho \"$TOVRA_EVENT end\" >>" + out + "\n");
  const std::string fast = dir.Write("fast", "#!/bin/sh\necho \"$TOVRA_EVENT\" >>" + out + "\n");
  chmod(slow.c_str(), 0700);
  chmod(fast.c_str(), 0700);
  service::EventLoop loop;
  service::HookRunner hooks(loop);
  ASSERT_TRUE(hooks.Run(slow, "down", "Digital", "bob", "dropped"));
  ASSERT_TRUE(hooks.Run(fast, "up", "Digital", "bob", "logged in"));
  EXPECT_EQ(hooks.Running(), 2u);
  RunOut(loop, hooks);
  EXPECT_EQ(hooks.Running(), 0u);
  EXPECT_EQ(Contents(out), "down start\ndown end\nup\n");

  // At the end of the service the one running is killed and those queued
  // behind it never start.
  ASSERT_TRUE(hooks.Run(slow, "down", "Digital", "bob", "stopped"));
  ASSERT_TRUE(hooks.Run(fast, "up", "Digital", "bob", "logged in"));
  hooks.KillAll();
  EXPECT_EQ(hooks.Running(), 0u);
  const std::string after = Contents(out);
  EXPECT_EQ(after.find("up", std::string("down start\ndown end\nup\n").size()), std::string::npos)
      << after;
}

}  // namespace
