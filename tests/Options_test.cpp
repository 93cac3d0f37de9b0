/*
 * Checks how the command line of tovra is turned into a run mode and its flags, at two levels. The
 * table tests call ParseOptions in this process through Parse, which builds an argv and captures
 * the messages in memory, and compare the resulting options or the exact error text. The
 * end-to-end tests start the real program with a fake name server in its environment, so that its
 * exit status, its output and the number of name queries it makes can be checked.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/Options.h"
#include "tests/FakeNameServer.h"
#include "tests/TovraProcess.h"

namespace {

// Result of one Parse call. The status starts at -1, so it cannot pass for the 0 of a good command
// line unless ParseOptions returned that.
struct Parsed {
  int status = -1;
  Options options;
  std::string err;
  std::string syslog_tag;  // a copy: options' pointers point into a gone argv
};

// Runs ParseOptions on args as main would, with the program name put in front. That makes the
// first word given index 1 of argv, which is what echo_index counts from.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tovra");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not grow or shrink from here until
  // ParseOptions has returned and its results are copied.
  for (std::string& a : args) argv.push_back(&a[0]);
  // The closing null that argv has in a real program; the count passed below comes from args and
  // leaves it out.
  argv.push_back(nullptr);
  char* text = nullptr;
  size_t size = 0;
  // The stream allocates its own buffer; text and size are certain to be current only after a
  // flush or close, so fclose comes before the copy, and the buffer is then released with free.
  FILE* err = open_memstream(&text, &size);
  Parsed p;
  p.status = ParseOptions(static_cast<int>(args.size()), argv.data(), &p.options, err);
  fclose(err);
  p.err.assign(text, size);
  free(text);
  // config points into argv, which dies here: keep what the test compares.
  if (p.options.config != nullptr) p.err += std::string("config=") + p.options.config;
  // Copied while argv is still alive, then the pointer is cleared so that the returned options do
  // not carry it out of this function.
  if (p.options.syslog_tag != nullptr) p.syslog_tag = p.options.syslog_tag;
  p.options.syslog_tag = nullptr;
  return p;
}

}  // namespace

TEST(Options, ModesAndFlags) {
  struct Case {
    std::vector<std::string> args;
    RunMode mode;
    bool verbose, password_stdin, syslog, json;
    const char* config;  // expected value, or null
    // Index in argv of the word to echo, 0 if there is none: for "-v -- -x" argv is tovra, -v, --,
    // -x, which gives 3.
    int echo_index;
  };
  // Also covered here: an option's value may itself begin with '-', as in "--config -x", and short
  // options may share one word, as in "-vS".
  const Case cases[] = {
      {{}, RunMode::kShell, false, false, false, false, nullptr, 0},
      {{"-v"}, RunMode::kShell, true, false, false, false, nullptr, 0},
      {{"--config", "a.conf", "--verbose"},
       RunMode::kShell,
       true,
       false,
       false,
       false,
       "a.conf",
       0},
      {{"--config=b.conf"}, RunMode::kShell, false, false, false, false, "b.conf", 0},
      {{"-S", "--password-stdin", "--syslog"},
       RunMode::kService,
       false,
       true,
       true,
       false,
       nullptr,
       0},
      {{"--service", "--config", "-x"}, RunMode::kService, false, false, false, false, "-x", 0},
      {{"--login", "--password-stdin"}, RunMode::kLogin, false, true, false, false, nullptr, 0},
      {{"--logout"}, RunMode::kLogout, false, false, false, false, nullptr, 0},
      {{"--status", "--json", "-v"}, RunMode::kStatus, true, false, false, true, nullptr, 0},
      {{"-vS"}, RunMode::kService, true, false, false, false, nullptr, 0},
      // Help and version win over any other mode on the line.
      {{"--status", "-h"}, RunMode::kHelp, false, false, false, false, nullptr, 0},
      {{"-V", "--service"}, RunMode::kVersion, false, false, false, false, nullptr, 0},
      {{"--help", "--version"}, RunMode::kHelp, false, false, false, false, nullptr, 0},
      // A first argument without '-' is the echo, whatever follows it.
      {{"status", "--bogus"}, RunMode::kCommandLine, false, false, false, false, nullptr, 1},
      {{"-v", "--", "-x"}, RunMode::kCommandLine, true, false, false, false, nullptr, 3},
      {{"--"}, RunMode::kShell, false, false, false, false, nullptr, 0},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    Parsed p = Parse(c.args);
    EXPECT_EQ(p.status, 0) << line << p.err;
    EXPECT_EQ(p.options.mode, c.mode) << line;
    EXPECT_EQ(p.options.verbose, c.verbose) << line;
    EXPECT_EQ(p.options.password_stdin, c.password_stdin) << line;
    EXPECT_EQ(p.options.syslog, c.syslog) << line;
    EXPECT_EQ(p.options.json, c.json) << line;
    // Parse appends "config=" and the value to the captured messages, so this one comparison
    // checks the config and also that a good command line printed nothing.
    EXPECT_EQ(p.err, c.config ? std::string("config=") + c.config : std::string()) << line;
    EXPECT_EQ(p.options.echo_index, c.echo_index) << line;
  }
}

TEST(Options, SyslogTagNamesTheService) {
  Parsed p = Parse({"-S", "--syslog", "--syslog-tag", "isp_1.a-b"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.syslog_tag, "isp_1.a-b");
  // One character over the limit of 100 that the usage message names.
  EXPECT_EQ(Parse({"-S", "--syslog", "--syslog-tag", std::string(101, 'a')}).status, kUsageStatus);
}

// The captured text is compared whole, so a second complaint or a missing hint fails too. For
// bundled short options the message quotes the entire word: '-vq', not just the letter q.
TEST(Options, UsageErrorsNameTheArgumentAndPointToHelp) {
  struct Case {
    std::vector<std::string> args;
    const char* first_line;
  };
  const Case cases[] = {
      {{"--bogus"}, "tovra: unknown option '--bogus'"},
      {{"-x"}, "tovra: unknown option '-x'"},
      {{"-vq"}, "tovra: unknown option '-vq'"},
      {{"-"}, "tovra: unexpected argument '-'"},
      {{"--config"}, "tovra: option needs a value '--config'"},
      {{"--help=yes"}, "tovra: option takes no value '--help=yes'"},
      {{"-v", "stray"}, "tovra: unexpected argument 'stray'"},
      {{"--", "a", "b"}, "tovra: unexpected argument 'b'"},
      {{"--service", "--", "a"}, "tovra: unexpected argument 'a'"},
      {{"--login", "--logout"}, "tovra: --login and --logout cannot be combined"},
      {{"--json"}, "tovra: --json needs --status"},
      {{"--syslog", "--login"}, "tovra: --syslog needs --service"},
      {{"-S", "--syslog-tag", "isp1"}, "tovra: --syslog-tag needs --syslog"},
      {{"-S", "--syslog", "--syslog-tag", "a/b"},
       "tovra: --syslog-tag wants up to 100 letters, digits, '_', '-' or '.', not 'a/b'"},
      {{"-S", "--syslog", "--syslog-tag="},
       "tovra: --syslog-tag wants up to 100 letters, digits, '_', '-' or '.', not ''"},
      {{"--password-stdin", "--status"},
       "tovra: --password-stdin needs --service, --login or --logout"},
      // Control bytes of the argument never reach the terminal raw.
      {{"--\x1b[2J"}, "tovra: unknown option '--\\x1B[2J'"},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.args);
    EXPECT_EQ(p.status, kUsageStatus) << c.first_line;
    EXPECT_EQ(p.err, std::string(c.first_line) + "\nTry 'tovra --help' for more information.\n");
  }
}

TEST(OptionsE2E, HelpVersionAndUsageErrorsSendNothing) {
  // A name server that would answer: none of these runs may ask it.
  FakeNameServer dns;
  // With this name registered, a run that got as far as detection would find a Digital system, as
  // the last test shows.
  dns.AddAddress("dasprotocol", "127.0.0.1");
  TempDir etc;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out_has;  // text that standard output holds
    const char* err_has;  // text that standard error holds
  };
  const Case cases[] = {
      {{"--help"}, 0, "--service", ""},
      {{"-h"}, 0, "--status", ""},
      {{"--version"}, 0, "tovra " TOVRA_VERSION "\n", ""},
      {{"-V"}, 0, "tovra " TOVRA_VERSION "\n", ""},
      {{"--bogus"}, 2, "", "unknown option '--bogus'\nTry 'tovra --help'"},
  };
  for (const Case& c : cases) {
    ProcessOptions o;
    o.env = dns.Env(etc);
    o.args = c.args;
    ProcessResult r = RunProcess(o);
    EXPECT_EQ(r.exit_status, c.status) << c.args[0];
    // An empty expected text is found in any output, so those table entries check nothing here.
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    // A usage error must leave standard output empty, which the search above cannot prove with its
    // empty text.
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
  // The server outlives the loop, so this count covers the runs of every case together.
  EXPECT_EQ(dns.QueryCount(), 0);
}

// The word after "--" is a command although it looks like an option: "-x" alone is refused as
// unknown, while here it is echoed after the detected system is named.
TEST(OptionsE2E, EchoAfterDoubleDashKeepsTheCommandLineMode) {
  FakeNameServer dns;
  dns.AddAddress("dasprotocol", "127.0.0.1");
  TempDir etc;
  ProcessOptions o;
  o.env = dns.Env(etc);
  o.args = {"-v", "--", "-x"};
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "This is a Digital system\nCommand was -x\n");
}
