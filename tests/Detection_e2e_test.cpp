// Method detection through the built binary, against the fake name server.
#include <gtest/gtest.h>

#include "tests/FakeNameServer.h"
#include "tests/TovraProcess.h"

namespace {

struct DetectionCase {
  const char* label;
  std::vector<const char*> answered;  // test names the fake server resolves
  const char* line;                   // the one detection line expected
  std::vector<std::string> asked;     // every name asked for, in order
};

// The test names are tried Digital, Toshiba, HP; each unanswered relative name
// is asked completed with the domain, then as an absolute name.
const DetectionCase kCases[] = {
    {"Digital", {"dasprotocol"}, "This is a Digital system\n", {"dasprotocol.provider.test"}},
    {"DigitalWinsOverAll",
     {"dasprotocol", "tosauth", "hpauth"},
     "This is a Digital system\n",
     {"dasprotocol.provider.test"}},
    {"Toshiba",
     {"tosauth"},
     "This is a Toshiba system\n",
     {"dasprotocol.provider.test", "dasprotocol", "tosauth.provider.test"}},
    {"HP",
     {"hpauth"},
     "This is an HP system\n",
     {"dasprotocol.provider.test", "dasprotocol", "tosauth.provider.test", "tosauth",
      "hpauth.provider.test"}},
};

TEST(DetectionE2E, EachFamilyPrintsItsOneLine) {
  for (const DetectionCase& c : kCases) {
    SCOPED_TRACE(c.label);
    FakeNameServer dns;
    for (const char* name : c.answered) dns.AddAddress(name, "127.0.0.1");
    TempDir etc;
    ProcessOptions o;
    o.env = dns.Env(etc);
    o.args = {"x"};
    ProcessResult r = RunProcess(o);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, std::string(c.line) + "Command was x\n");
    EXPECT_EQ(dns.QueriedNames(), c.asked);
  }
}

TEST(DetectionE2E, NoFamilyEndsWithStatusMinusOne) {
  FakeNameServer dns;  // every name draws a name error
  TempDir etc;
  ProcessOptions o;
  o.env = dns.Env(etc);
  o.input = "help\n";
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_status, 255);
  // Neither the shell nor the command-line mode starts.
  EXPECT_EQ(r.out, "No authentication method detected\n");
  std::vector<std::string> asked = {"dasprotocol.provider.test", "dasprotocol",
                                    "tosauth.provider.test",     "tosauth",
                                    "hpauth.provider.test",      "hpauth"};
  EXPECT_EQ(dns.QueriedNames(), asked);
}

TEST(DetectionE2E, AnswerWithoutRecordsRejectsTheFamily) {
  FakeNameServer dns;
  dns.AddNoAnswer("dasprotocol");
  dns.AddAddress("tosauth", "127.0.0.1");
  TempDir etc;
  ProcessOptions o;
  o.env = dns.Env(etc);
  o.args = {"x"};
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.out, "This is a Toshiba system\nCommand was x\n");
}

TEST(DetectionE2E, NoConfigurationMeansNoFamily) {
  TempDir etc;  // no resolv2 in it: no name server, nothing is sent
  ProcessOptions o;
  o.env = {{"ETC", etc.path()}, {"TOVRA_DNS_PORT", ""}};
  o.args = {"x"};
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(r.out, "No authentication method detected\n");
}

TEST(DetectionE2E, ShellStartsWithTheChosenMethodsDefaults) {
  FakeNameServer dns;
  dns.AddAddress("hpauth", "127.0.0.1");
  TempDir etc;
  ProcessOptions o;
  o.env = dns.Env(etc);
  o.input = "list\nabort\n";
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_EQ(r.out.rfind("This is an HP system\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\tTestName = \"hpauth\"\n"), std::string::npos) << r.out;
  // Nothing of the rejected Digital and Toshiba candidates survives.
  EXPECT_EQ(r.out.find("dasprotocol"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("tosauth"), std::string::npos) << r.out;
}

}  // namespace
