#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "util/Assignment.h"
#include "bl/BLDataSeg.h"
#include "common/Config.h"

namespace {

using common::Config;
using common::ParseConfig;

TEST(ConfigTest, ReadsVariablesAsSetWouldAndKeepsServiceKeysApart) {
  const std::string text =
      "# a comment\n"
      "\n"
      "   \t\n"
      "  # an indented comment\n"
      "Username = bob\r\n"
      "ProtocolPort=36421\n"
      "  Foo \t=  a = b  \n"
      "Empty =\n"
      "RetryMin = 1.25\n"
      "RetryMax = 30\n"
      "HoldOff = 1.5\n"
      "ProbeInterval = 0\n"
      "OnUp = /usr/local/bin/up hook\n"
      "PasswordFile = secret/pw\n"
      "KeepAliveInterval = 15 # not a comment here";
  Config config;
  std::string error;
  ASSERT_TRUE(ParseConfig("t.conf", text, &config, &error)) << error;
  // Six of the eleven assignments are service keys, which leaves five variables. The check is
  // fatal because the loop below indexes expected up to this size.
  ASSERT_EQ(config.variables.size(), 5u);
  struct {
    const char* name;
    const char* value;
    int line;
  } const expected[] = {
      {"Username", "bob", 5},
      {"ProtocolPort", "36421", 6},
      {"Foo", "a = b", 7},
      {"Empty", "", 8},
      {"KeepAliveInterval", "15 # not a comment here", 15},
  };
  for (size_t i = 0; i < config.variables.size(); ++i) {
    EXPECT_EQ(config.variables[i].name, expected[i].name);
    EXPECT_EQ(config.variables[i].value, expected[i].value);
    EXPECT_EQ(config.variables[i].line, expected[i].line);
  }
  EXPECT_DOUBLE_EQ(config.settings.retry_min, 1.25);
  EXPECT_DOUBLE_EQ(config.settings.retry_max, 30);
  EXPECT_DOUBLE_EQ(config.settings.hold_off, 1.5);
  EXPECT_DOUBLE_EQ(config.settings.probe_interval, 0);
  // Negative marks a key the text leaves out. It cannot clash with a value that was set, as a
  // minus sign is refused.
  EXPECT_LT(config.settings.session_timeout, 0);  // not set: derived later
  EXPECT_EQ(config.settings.on_up, "/usr/local/bin/up hook");
  EXPECT_EQ(config.settings.password_file, "secret/pw");
  ASSERT_NE(config.FindServiceKey("HoldOff"), nullptr);
  EXPECT_EQ(config.FindServiceKey("HoldOff")->line, 11);
  // Username stands in the text but went to the variables, so the lookup among service keys gives
  // null.
  EXPECT_EQ(config.FindServiceKey("Username"), nullptr);

  BLDataSeg store;
  // Stored as an integer first, to show that ApplyConfig replaces both the value and its kind: the
  // entry must end up as the string "36421".
  store.Set("ProtocolPort", 60000);
  store.Set("Locked", "x");
  // A read-only entry that the config does not name must not make ApplyConfig fail.
  store.ReadOnly("Locked", true);
  ASSERT_EQ(common::ApplyConfig(config, &store, &error), 0);
  // Text values as set stores them; integer readers convert.
  int port = 0;
  ASSERT_EQ(store.Value("ProtocolPort", &port), 0);
  EXPECT_EQ(port, 36421);
  EXPECT_EQ(store.Find("ProtocolPort")->Kind(), BLData::kString);
  char* text_value = nullptr;
  ASSERT_EQ(store.Value("Foo", &text_value), 0);
  EXPECT_STREQ(text_value, "a = b");
  EXPECT_EQ(store.Find("RetryMin"), nullptr);  // service keys stay out of the store
  // Set moves an entry to the end: the file's order is the store's order.
  store.Last();
  EXPECT_STREQ(store.Key(), "KeepAliveInterval");
}

TEST(ConfigTest, FaultsNameFileAndLineAndLeaveTheOldConfig) {
  struct {
    const char* line;
    const char* fault;
  } const cases[] = {
      {"Username bob", "t.conf:2: expected Name = value"},
      {"= bob", "t.conf:2: a name is missing before '='"},
      {"User name = bob", "t.conf:2: a name has no blanks: 'User name'"},
      {"username = bob", "t.conf:2: unknown name 'username'; did you mean 'Username'?"},
      {"retrymax = 3", "t.conf:2: unknown name 'retrymax'; did you mean 'RetryMax'?"},
      {"KEEPALIVEINTERVAL = 3", "did you mean 'KeepAliveInterval'?"},
      {"RetryMin = -1", "t.conf:2: RetryMin wants seconds (such as 30 or 1.5), not '-1'"},
      {"HoldOff = 1e3", "HoldOff wants seconds"},
      {"HoldOff = 0x10", "HoldOff wants seconds"},
      {"HoldOff = .", "HoldOff wants seconds"},
      {"HoldOff =", "HoldOff wants seconds"},
      {"SessionTimeout = 99999999999", "SessionTimeout wants seconds"},
      {"OnDown = down.sh", "t.conf:2: OnDown wants an absolute path to a program"},
      {"PasswordFile =", "t.conf:2: PasswordFile wants a path"},
      {"ControlSocket = tovra.sock", "t.conf:2: ControlSocket wants an absolute path or none"},
      {"ControlSocket =", "t.conf:2: ControlSocket wants an absolute path or none"},
      {"controlsocket = none", "did you mean 'ControlSocket'?"},
      {"Password = hunter2", "t.conf:2: Password is not taken from a config file"},
      {"OfflineHours = 1:00-06:00",
       "t.conf:2: OfflineHours: '1:00-06:00' is not a range HH:MM-HH:MM (such as 01:00-06:00)"},
      {"OfflineHours = 01:00-06:60", "'01:00-06:60' is not a range"},
      {"OfflineHours = 24:00-01:00", "'24:00-01:00' is not a range"},
      {"OfflineHours = 01:00-06:00,", "'' is not a range"},
      {"OfflineHours = 01:00", "'01:00' is not a range"},
      {"OfflineHours = 05:00-05:00", "'05:00-05:00' starts where it ends"},
      {"Name = a\x01"
       "b",
       "t.conf:2: control character in the line"},
  };
  for (const auto& c : cases) {
    Config config;
    config.path = "old";
    std::string error;
    EXPECT_FALSE(ParseConfig("t.conf", std::string("# first\n") + c.line + "\n", &config, &error))
        << c.line;
    EXPECT_NE(error.find(c.fault), std::string::npos) << c.line << " gave: " << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos);
    EXPECT_EQ(config.path, "old");
  }
  // Every faulty line is reported, and the whole-file checks name the file.
  Config config;
  std::string error;
  EXPECT_FALSE(ParseConfig("t.conf", "a\nb\n", &config, &error));
  EXPECT_EQ(error, "t.conf:1: expected Name = value\nt.conf:2: expected Name = value");
  EXPECT_FALSE(ParseConfig("t.conf", "A = " + std::string(5000, 'x'), &config, &error));
  EXPECT_EQ(error, "t.conf:1: line longer than 4096 characters");
}

// No config may make the service hammer the provider: each pacing key below
// its floor is refused with its line, its value and the floor; the values
// at the floor, and 0 for the probe (off), are taken.
TEST(ConfigTest, PacingBelowItsFloorIsRefused) {
  struct {
    const char* lines;
    const char* faults;  // "" when the config is taken
  } const cases[] = {
      {"HoldOff = 0", "t.conf:2: HoldOff is 0 s, below the floor of 1 s"},
      {"HoldOff = 0.999", "t.conf:2: HoldOff is 0.999 s, below the floor of 1 s"},
      {"RetryMin = 0.2", "t.conf:2: RetryMin is 0.2 s, below the floor of 1 s"},
      {"ProbeInterval = 0.001",
       "t.conf:2: ProbeInterval is 0.001 s, below the floor of 1 s (0 turns the probe off)"},
      {"SessionTimeout = 0", "t.conf:2: SessionTimeout is 0 s, below the floor of 1 s"},
      {"RetryMin = 10\nRetryMax = 2", "t.conf:3: RetryMax is 2 s, below RetryMin (10 s)"},
      {"RetryMin = 400", "t.conf:2: RetryMin is 400 s, above RetryMax (300 s, the default)"},
      // The last line of a key counts, as it does for its value.
      {"HoldOff = 5\nHoldOff = 0.5", "t.conf:3: HoldOff is 0.5 s, below the floor of 1 s"},
      // Every fault at once, one line each.
      {"HoldOff = 0\nRetryMin = 0\nRetryMax = 0\nProbeInterval = 0.5\nSessionTimeout = 0.1",
       "t.conf:2: HoldOff is 0 s, below the floor of 1 s\n"
       "t.conf:3: RetryMin is 0 s, below the floor of 1 s\n"
       "t.conf:5: ProbeInterval is 0.5 s, below the floor of 1 s (0 turns the probe off)\n"
       "t.conf:6: SessionTimeout is 0.1 s, below the floor of 1 s"},
      {"HoldOff = 1\nRetryMin = 1\nRetryMax = 1\nProbeInterval = 1\nSessionTimeout = 1", ""},
      {"ProbeInterval = 0\nHoldOff = 1.0", ""},
  };
  for (const auto& c : cases) {
    Config config;
    std::string error;
    bool taken =
        ParseConfig("t.conf", std::string("Username = bob\n") + c.lines + "\n", &config, &error);
    // An empty faults text means the config must be accepted, so the result and the table entry
    // have to agree.
    EXPECT_EQ(taken, c.faults[0] == '\0') << c.lines;
    // Compared whole, not searched: an extra or missing fault fails, and an accepted config must
    // leave error empty.
    EXPECT_EQ(error, c.faults) << c.lines;
  }
}

TEST(ConfigTest, ReadsOnlyRegularFiles) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/tovra-config-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string path = dir + "/tovra.conf";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("Username = bob\nRetryMax = 9\n", f);
  fclose(f);
  Config config;
  std::string error;
  ASSERT_TRUE(common::ReadConfigFile(path.c_str(), &config, &error)) << error;
  // One variable from two lines: RetryMax is a service key and shows up in the settings instead.
  EXPECT_EQ(config.variables.size(), 1u);
  EXPECT_DOUBLE_EQ(config.settings.retry_max, 9);

  EXPECT_FALSE(common::ReadConfigFile((dir + "/missing").c_str(), &config, &error));
  EXPECT_EQ(error, dir + "/missing: No such file or directory");
  EXPECT_FALSE(common::ReadConfigFile(dir.c_str(), &config, &error));
  EXPECT_EQ(error, dir + ": not a regular file");
  std::string fifo = dir + "/fifo";
  // No one opens the other end. A plain blocking open for reading would wait for a writer and hang
  // the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(common::ReadConfigFile(fifo.c_str(), &config, &error));  // never blocks
  // The files go first, as rmdir removes only an empty directory.
  unlink(fifo.c_str());
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(AssignmentTest, SplitsAsTheShellSetDoes) {
  // Blanks around the equals sign are dropped but those at the end of the value stay, as in "x ",
  // so trimming them is left to ParseConfig. An empty name still splits here, and it is
  // ParseConfig that refuses it.
  struct {
    const char* text;
    bool split;
    const char* name;
    const char* value;
  } const cases[] = {
      {"Foo = a = b", true, "Foo", "a = b"},
      {"Foo\t \t=\t x ", true, "Foo", "x "},
      {"Foo=", true, "Foo", ""},
      {"=x", true, "", "x"},
      {"Foo", false, "", ""},
  };
  for (const auto& c : cases) {
    // SplitAssignment takes writable text, so it gets a copy rather than the literal.
    std::string buffer = c.text;
    char* name = nullptr;
    char* value = nullptr;
    ASSERT_EQ(SplitAssignment(&buffer[0], &name, &value), c.split) << c.text;
    if (!c.split) continue;
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(value, c.value);
  }
}

}  // namespace

namespace {

// Names nobody reads are taken with a warning (file, line, a near name when
// there is one); "set" takes a new variable on purpose; the resolver's keys
// are checked and come as a pair.
TEST(ConfigTest, WarnsAboutUnknownNamesAndChecksTheResolverKeys) {
  struct {
    const char* line;
    const char* warning;  // "" none
  } const taken[] = {
      {"SesionTimeout = 5",
       "t.conf:2: SesionTimeout is not a setting tovra knows; did you mean "
       "SessionTimeout?"},
      {"Usrename = bob", "t.conf:2: Usrename is not a setting tovra knows; did you mean Username?"},
      {"LoginPrt = 1", "did you mean LoginPort?"},
      {"Colour = red",
       "t.conf:2: Colour is not a setting tovra knows; it is stored as a new "
       "variable (write set Colour = ... to mean that)"},
      {"set Colour = red", ""},
      {"set\tSesionTimeout = 5", ""},
      {"Username = bob", ""},
      {"NameServer = 192.0.2.53\nDomain = provider.example", ""},
  };
  for (const auto& c : taken) {
    Config config;
    std::string error;
    ASSERT_TRUE(ParseConfig("t.conf", std::string("# first\n") + c.line + "\n", &config, &error))
        << c.line << ": " << error;
    if (*c.warning == '\0') {
      // The message reads warnings[0] only when the check fails, and then the list is not empty.
      EXPECT_TRUE(config.warnings.empty()) << c.line << ": " << config.warnings[0];
    } else {
      ASSERT_EQ(config.warnings.size(), 1u) << c.line;
      EXPECT_NE(config.warnings[0].find(c.warning), std::string::npos) << config.warnings[0];
    }
  }
  Config set;
  std::string error;
  ASSERT_TRUE(ParseConfig("t.conf", "set Colour = red\n", &set, &error));
  ASSERT_EQ(set.variables.size(), 1u);
  // The word set is taken off before the name is stored.
  EXPECT_EQ(set.variables[0].name, "Colour");
  EXPECT_EQ(set.variables[0].value, "red");

  Config pair;
  ASSERT_TRUE(
      ParseConfig("t.conf", "Domain = a.example\nNameServer = 192.0.2.53:5353\n", &pair, &error))
      << error;
  EXPECT_EQ(pair.settings.domain, "a.example");
  EXPECT_EQ(pair.settings.name_server_address, htonl(0xC0000235u));
  EXPECT_EQ(pair.settings.name_server_port, 5353);
  ASSERT_TRUE(
      ParseConfig("t.conf", "Domain = a.example\nNameServer = 192.0.2.53\n", &pair, &error));
  // Without a port it is 53, and the 5353 from the previous parse into the same Config must not
  // remain.
  EXPECT_EQ(pair.settings.name_server_port, 53);

  // A half-set pair is reported at the line of the key that is present. Among the addresses, port
  // 70000 exceeds 65535, a colon needs a port after it, and the three-part 192.0.2 is refused
  // although some C library parsers accept it.
  struct {
    const char* text;
    const char* fault;
  } const refused[] = {
      {"set SessionTimeout = 5\n",
       "t.conf:1: set is for store variables; SessionTimeout is the "
       "service's own key: write it without set"},
      {"set Password = x\n", "t.conf:1: Password is not taken from a config file"},
      {"Domain = a.example\n", "t.conf:1: Domain is set but NameServer is not: set both"},
      {"NameServer = 192.0.2.53\n", "t.conf:1: NameServer is set but Domain is not"},
      {"Domain = bad name\nNameServer = 192.0.2.53\n", "t.conf:1: Domain wants a domain name"},
      {"Domain = a.example\nNameServer = ns.example\n", "t.conf:2: NameServer wants an IPv4"},
      {"Domain = a.example\nNameServer = 192.0.2.53:70000\n", "NameServer wants an IPv4"},
      {"Domain = a.example\nNameServer = 192.0.2.53:\n", "NameServer wants an IPv4"},
      {"Domain = a.example\nNameServer = 255.255.255.255\n", "NameServer wants an IPv4"},
      {"Domain = a.example\nNameServer = 192.0.2\n", "NameServer wants an IPv4"},
  };
  for (const auto& c : refused) {
    Config config;
    EXPECT_FALSE(ParseConfig("t.conf", c.text, &config, &error)) << c.text;
    EXPECT_NE(error.find(c.fault), std::string::npos) << c.text << " gave: " << error;
  }
  EXPECT_TRUE(common::IsKnownName("NameServer"));
  // Names are case-sensitive.
  EXPECT_FALSE(common::IsKnownName("nameserver"));
  // Wrapped in std::string so that the text is compared and not the pointers.
  EXPECT_EQ(common::SuggestName("Nonse"), std::string("Nonce"));
  EXPECT_EQ(common::SuggestName("Xyz"), nullptr);
}

}  // namespace
