// tovra --config FILE in the shell: presets applied after detection and
// before the first prompt; a bad file stops tovra before any traffic.
#include <gtest/gtest.h>

#include <string>

#include "tests/FakeNameServer.h"
#include "tests/TovraProcess.h"

// Runs the real binary against a local fake name server, with a preset file in a temporary folder,
// and compares exit status, standard output and standard error. The first test reads presets back
// through the shell, so one file shows which lines are stored, refused or only warned about. The
// second feeds one broken file per run and expects an exit before the banner and before any DNS
// query.
TEST(PresetsE2E, LinesReachTheStoreButNeverThePassword) {
  FakeNameServer dns;
  dns.AddAddress("dasprotocol", "127.0.0.1");
  TempDir etc;
  std::string config = etc.Write("tovra.conf",
                                 "# ports of this provider\n"
                                 "\n"
                                 "ProtocolPort = 1234\n"
                                 "  LoginName =  auth.example  \n"
                                 "Password = hunter2\n"
                                 "RetryMin = 1\n"
                                 "LoginPort = 6OOO1\n");
  ProcessOptions o;
  o.env = dns.Env(etc);
  o.args = {"--config", config};
  o.input = "set ProtocolPort\nset LoginName\nset Password\nset RetryMin\nabort\n";
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(r.out,
            "This is a Digital system\n"
            "TOVRA Interactive Interface. Enter help for instructions\n"
            "TOVRA> \tProtocolPort = \"1234\"\n"
            "TOVRA> \tLoginName = \"auth.example\"\n"
            // Service keys stay out of the store, and so does the password.
            "TOVRA> \tVariable 'Password' was not found\n"
            "TOVRA> \tVariable 'RetryMin' was not found\n"
            "TOVRA> ");
  // The comparison is exact, so RetryMin must pass without a message.
  EXPECT_EQ(r.err, "tovra: " + config +
                       ":5: the shell never takes the password from a file; line ignored\n"
                       "tovra: " +
                       config +
                       ":7: warning: LoginPort is read as a number, and "
                       "\"6OOO1\" is not one\n");
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos);
}

TEST(PresetsE2E, BadFileIsAUsageErrorBeforeAnyTraffic) {
  FakeNameServer dns;
  dns.AddAddress("dasprotocol", "127.0.0.1");
  TempDir etc;
  struct Case {
    const char* content;  // null: the file does not exist
    const char* err_has;
  };
  const Case cases[] = {
      {"ProtocolPort = 1\nProtocolPort 2\n", ".conf:2: expected Name = value\n"},
      {"protocolport = 1\n",
       ".conf:1: unknown name 'protocolport'; did you mean 'ProtocolPort'?\n"},
      {"Login\x1b]0;x\x07Name = a\n", ".conf:1: control character in the line\n"},
      {nullptr, ".conf: No such file or directory\n"},
      {"Device = tovra-nodev0\n", ".conf: device tovra-nodev0 does not exist\n"},
  };
  for (const Case& c : cases) {
    std::string path = etc.path() + "/tovra.conf";
    // The folder is shared by all cases, so the null case must delete the file the previous case
    // left.
    if (c.content != nullptr) etc.Write("tovra.conf", c.content);
    else unlink(path.c_str());
    ProcessOptions o;
    o.env = dns.Env(etc);
    o.args = {"--config", path};
    o.input = "abort\n";
    ProcessResult r = RunProcess(o);
    EXPECT_EQ(r.exit_status, 2) << c.err_has;
    EXPECT_EQ(r.out, "");
    // Searching back from position 0 matches only at the very start.
    EXPECT_EQ(r.err.rfind("tovra: " + path, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    // The third case's escape byte must not be echoed raw to the terminal.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  }
  EXPECT_EQ(dns.QueryCount(), 0);
}
