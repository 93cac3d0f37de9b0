#include <gtest/gtest.h>

#include "tests/FakeNameServer.h"
#include "tests/TovraProcess.h"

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
