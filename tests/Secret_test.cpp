#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/Secret.h"
#include "tests/TovraProcess.h"

TEST(SecretTest, WipeSecretZeroesExactlyTheGivenBytes) {
  char buffer[8] = {'s', 'e', 'c', 'r', 'e', 't', '!', 'x'};
  WipeSecret(buffer, 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(buffer[i], '\0') << i;
  EXPECT_EQ(buffer[7], 'x');
  WipeSecret(nullptr, 4);  // nothing to wipe, no crash
}

// Checked in a child so the test binary itself stays dumpable.
TEST(SecretTest, GuardSecretsFromDumpsStopsCoreFiles) {
  ChildReport child = RunInChild([](int) {
    GuardSecretsFromDumps();
    GuardSecretsFromDumps();  // a second call changes nothing
    rlimit core{};
    bool ok = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 && getrlimit(RLIMIT_CORE, &core) == 0 &&
              core.rlim_cur == 0;
    return ok ? 0 : 1;
  });
  EXPECT_EQ(child.exit_status, 0);
}
