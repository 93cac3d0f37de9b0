// Why nothing was detected, and what to do: the lines on standard error
// before the unchanged failure line, through the built binary; the progress
// line on a terminal; and -v's lines for the look-ups and connects of a login.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/Socket.h"
#include "tests/FakeNameServer.h"
#include "tests/SimProcess.h"
#include "tests/TovraProcess.h"

namespace {

// Runs the program against name servers that refuse, stay silent or give prepared answers, and
// compares its standard error and output with the text a user should see. A test usually builds a
// FakeNameServer and a TempDir, passes both on through the environment, runs the program to its
// end and then checks the result. Directories and ports differ from run to run, so expected texts
// are either built from the live values or hold placeholders filled in before the comparison.
// Sockets and servers must outlive the run that talks to them.
const char* kNone = "No authentication method detected\n";
const std::string kForms =
    "\"domain <the provider's domain>\" and \"nameserver <its name server's IPv4 address>\"";

// Binds to port 0 so that the system picks a free port, notes its number and lets the local socket
// go, so a query sent there is refused. A socket still bound would take the datagrams in silence,
// which is a different outcome with different advice. Returns 0 when binding or reading the
// address fails.
uint16_t ClosedUdpPort() {
  platform::Socket s = platform::Socket::Udp();
  platform::Endpoint local;
  if (!s.BindLoopback(0) || !s.LocalEndpoint(&local)) return 0;
  return local.port;
}

struct CauseCase {
  const char* label;
  const char* resolv2;  // nullptr: no file; "FIFO": a FIFO without a writer
  bool set_etc;
  std::string err;  // standard error, exactly ({ETC} and {PORT} replaced)
};

// The search resumes after the inserted value, so a value that itself contains the key is not
// expanded again. The key must not be empty: an empty one matches at every position and the loop
// would not end.
std::string Replace(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// Standard error is compared whole, so an extra line fails a case as surely as a wrong one.
TEST(DetectionDiagnosticsE2E, EachCauseIsNamedOnStandardError) {
  // The last row alone has two valid lines in resolv2, so it alone gets as far as sending a query
  // and needs {PORT}. The control byte row writes a real escape byte and expects the four
  // characters \x1B in its place, so that text from the file cannot steer the terminal it is shown
  // on.
  const CauseCase cases[] = {
      {"ETC not set", nullptr, false,
       "tovra: ETC is not set: set it to the directory that holds resolv2 (the lines " + kForms +
           ")\n"},
      {"resolv2 missing", nullptr, true,
       "tovra: cannot read {ETC}/resolv2: No such file or directory: write it with the lines " +
           kForms + "\n"},
      {"resolv2 a FIFO", "FIFO", true,
       "tovra: {ETC}/resolv2 is not a regular file: make it one that holds " + kForms + "\n"},
      {"one line", "domain provider.test\n", true,
       "tovra: {ETC}/resolv2 has fewer than two lines: expected \"domain <the provider's domain>\", "
       "then \"nameserver <its name server's IPv4 address>\"\n"},
      {"line 1 a comment, with a control byte", "# ours\x1b[2J\nnameserver 127.0.0.1\n", true,
       "tovra: {ETC}/resolv2 line 1 is \"# ours\\x1B[2J\": expected \"domain <the provider's domain>\"\n"},
      {"lines in the other order", "nameserver 127.0.0.1\ndomain provider.test\n", true,
       "tovra: {ETC}/resolv2 line 1 is \"nameserver 127.0.0.1\": expected \"domain <the provider's "
       "domain>\"\n"},
      {"line 2 not a nameserver line", "domain provider.test\nserver 127.0.0.1\n", true,
       "tovra: {ETC}/resolv2 line 2 is \"server 127.0.0.1\": expected \"nameserver <its name "
       "server's IPv4 address>\"\n"},
      {"line 2 not an address", "domain provider.test\nnameserver ns.provider.test\n", true,
       "tovra: {ETC}/resolv2 line 2 is \"nameserver ns.provider.test\": expected \"nameserver <its "
       "name server's IPv4 address>\", e.g. \"nameserver 192.0.2.53\"\n"},
      {"refused port", "domain provider.test\nnameserver 127.0.0.1\n", true,
       "tovra: 127.0.0.1:{PORT} refused every query: nothing listens there; check the nameserver "
       "line of resolv2 and TOVRA_DNS_PORT\n"},
  };
  for (const CauseCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir etc;
    // The null check has to come first, as building a std::string from a null pointer is
    // undefined.
    if (c.resolv2 != nullptr && std::string(c.resolv2) == "FIFO") {
      // Opening a FIFO for reading normally blocks until a writer appears, and none ever does
      // here. The program must therefore notice the file type without getting stuck.
      ASSERT_EQ(mkfifo((etc.path() + "/resolv2").c_str(), 0600), 0);
    } else if (c.resolv2 != nullptr) {
      etc.Write("resolv2", c.resolv2);
    }
    uint16_t port = ClosedUdpPort();
    ProcessOptions o;
    // The row without ETC passes an empty value and expects the same message as for an unset one.
    o.env = {{"ETC", c.set_etc ? etc.path() : ""}, {"TOVRA_DNS_PORT", std::to_string(port)}};
    // Bounds the FIFO row: a blocked open shows up as a failed timed_out check instead of hanging
    // the test.
    o.timeout_ms = 10000 * TimeScale();
    ProcessResult r = RunProcess(o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, kNone);
    // An exit status keeps its low eight bits, so -1 arrives as 255.
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, Replace(Replace(c.err, "{ETC}", etc.path()), "{PORT}", std::to_string(port)));
  }
}

// Two names are listed per family, the test name completed with the domain and then the bare name
// with a closing dot, which makes six in the order they are tried.
TEST(DetectionDiagnosticsE2E, NoSuchNameForEveryFamilyListsTheNames) {
  FakeNameServer dns;  // a name error for every name
  TempDir etc;
  ProcessOptions o;
  o.env = dns.Env(etc);
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.out, kNone);
  EXPECT_EQ(r.err, "tovra: 127.0.0.1:" + std::to_string(dns.port()) +
                       " answered \"no such name\" for every family's test name "
                       "(dasprotocol.provider.test, dasprotocol., tosauth.provider.test, tosauth., "
                       "hpauth.provider.test, hpauth.): check the domain line of resolv2 and that "
                       "this is the provider's name server\n");
}

// Gives the three families three different failures. A missing record and a dead alias are
// definite answers, while silence leaves the question open, so the closing "no family is taken"
// line names HP alone.
TEST(DetectionDiagnosticsE2E, MixedOutcomesEachGetTheirLine) {
  FakeNameServer dns;
  dns.AddNoAnswer("dasprotocol");
  // An alias that leads nowhere: CNAME to gone.provider.test and nothing
  // else; the chain is followed, and that name does not exist.
  dns.AddRaw("tosauth", [](const FakeNameServer::Bytes& q) {
    FakeNameServer::Bytes b = FakeNameServer::ReplyStart(q, 1);
    // The closing 12 + 8 is an offset into the message: 12 bytes of DNS header, then 8 for the
    // length byte and seven letters of "tosauth". It lands on "provider.test" in the question,
    // which completes "gone". A test name of another length needs another offset.
    for (int x : {0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x07, 0x04,
                  0x67, 0x6F, 0x6E, 0x65, 0xC0, 12 + 8}) {
      b.push_back(static_cast<uint8_t>(x));
    }
    return b;
  });
  dns.AddSilence("hpauth");
  TempDir etc;
  ProcessOptions o;
  o.env = dns.Env(etc);
  ProcessResult r = RunProcess(o);
  std::string server = "127.0.0.1:" + std::to_string(dns.port());
  EXPECT_EQ(r.out, kNone);
  // The name as given went out ahead while the completed one waited: how
  // many copies it had by its end depends on the timing.
  std::string err = r.err;
  // Turns "(3 to 5 tries)" into "(3 to N tries)": 6 is the length of "(3 to ", and the digits run
  // up to the next space. If the phrase is missing, the text stays as it is and the comparison
  // below shows it.
  size_t at = err.find("(3 to ");
  if (at != std::string::npos) err.replace(at + 6, err.find(' ', at + 6) - at - 6, "N");
  EXPECT_EQ(
      err,
      "tovra: " + server +
          " knows dasprotocol.provider.test but has no record for it\n"
          "tovra: " +
          server +
          " answered \"no such name\" for gone.provider.test (in the CNAME chain of "
          "tosauth.provider.test)\n"
          "tovra: no answer from " +
          server +
          " within 1 s (3 to N tries) for hpauth.provider.test, hpauth.\n"
          "tovra: check the nameserver line of resolv2 and the network; a slow name server can "
          "be given longer with TOVRA_DNS_TIMEOUT (seconds, up to 30)\n"
          "tovra: no family is taken: without an answer for hpauth.provider.test it is not "
          "known whether this is an HP system\n");
}

TEST(DetectionDiagnosticsE2E, BadDnsPortIsWarnedAboutAndFallsBackTo53) {
  // One value that is no number, the two neighbours of the valid range, and a negative one.
  for (const char* value : {"dns", "0", "65536", "-1"}) {
    SCOPED_TRACE(value);
    TempDir etc;  // no resolv2: nothing is sent, whatever the port
    ProcessOptions o;
    o.env = {{"ETC", etc.path()}, {"TOVRA_DNS_PORT", value}};
    ProcessResult r = RunProcess(o);
    EXPECT_EQ(r.out, kNone);
    // Checks the start alone, because the complaint about the missing resolv2 follows the warning.
    EXPECT_EQ(r.err.rfind(std::string("tovra: TOVRA_DNS_PORT=\"") + value +
                              "\" is not a port number (1 to 65535); using 53\n",
                          0),
              0u)
        << r.err;
  }
}

/// Runs tovra with standard error on a pseudo-terminal and returns what the
/// terminal received.
std::string RunWithTerminalStderr(const std::map<std::string, std::string>& env,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> argv = TovraCommand();
  argv.insert(argv.end(), args.begin(), args.end());
  // Standard error alone is put on the terminal, so the detection line on standard output does not
  // mix into the text returned.
  ChildProcess tovra(argv, env, Terminal::kStderr);
  // A text no test expects, so a machine without a pseudo-terminal fails with a readable reason.
  if (tovra.terminal() < 0) return "(no pty)";
  tovra.Wait(15000 * TimeScale());
  return tovra.Errors();
}

TEST(DetectionDiagnosticsE2E, TerminalSeesTheWaitingLineAndThenItsClearing) {
  FakeNameServer dns;
  dns.AnswerEveryName("127.0.0.1");
  dns.DropFirstCopies();
  TempDir etc;
  std::string seen = RunWithTerminalStderr(dns.Env(etc), {"--", "x"});
  // There is no newline at the end: the carriage return and ESC [K that follow erase the line in
  // place, which works only while the cursor is still on it.
  std::string line = "tovra: waiting for 127.0.0.1:" + std::to_string(dns.port()) +
                     " (dasprotocol.provider.test)\u2026";
  // Shown once the first copy went unanswered, gone once the answer came.
  EXPECT_EQ(seen, line + "\r\033[K") << seen;
}

TEST(DetectionDiagnosticsE2E, PipedStderrGetsNoProgressLine) {
  FakeNameServer dns;
  dns.AnswerEveryName("127.0.0.1");
  // Forces the same wait as in the terminal test. With a prompt answer there would be no progress
  // line to hold back, and the test would prove nothing.
  dns.DropFirstCopies();
  TempDir etc;
  ProcessOptions o;
  o.env = dns.Env(etc);
  o.args = {"--", "x"};
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.out, "This is a Digital system\nCommand was x\n");
  EXPECT_EQ(r.err, "");
}

TEST(DetectionDiagnosticsE2E, VerboseReportsTheLookUpsAndConnectsOfALogin) {
  FakeNameServer dns;
  dns.AddAddress("dasprotocol", "127.0.0.1");
  TempDir etc;
  // Unlike UDP, a TCP port that is bound but not listening refuses connections, so this socket is
  // kept open through the run and holds the port against other programs.
  platform::Socket closed = platform::Socket::Tcp();
  platform::Endpoint local;
  ASSERT_TRUE(closed.BindLoopback(0) && closed.LocalEndpoint(&local));  // bound, never listening
  std::string port = std::to_string(local.port);
  ProcessOptions o;
  o.env = dns.Env(etc);
  o.args = {"-v"};
  // The first login goes straight to the address already known. Unsetting ProtocolAddress makes
  // the second look up "nowhere", which fails in both forms, so no connect follows. The status
  // command then resolves dasprotocol, without a line of its own, and is refused on the same port.
  o.input =
      "set ProtocolPort = " + port +
      "\nlogin demo demo\nset ProtocolName = nowhere\nunset ProtocolAddress\nlogin demo demo\n"
      "set TestLoginName = dasprotocol\nset TestLoginPort = " +
      port + "\nstatus\nabort\n";
  ProcessResult r = RunProcess(o);
  std::string server = "127.0.0.1:" + std::to_string(dns.port());
  // A machine slow enough to hold an answer back for a third of a second
  // adds a waiting line; the rest stands as it is.
  std::string err;
  for (size_t at = 0; at < r.err.size();) {
    size_t end = r.err.find('\n', at);
    // Keeps the newline with its line and also copes with a last line that has none.
    end = end == std::string::npos ? r.err.size() : end + 1;
    // 19 is the length of the prefix "tovra: waiting for ".
    if (r.err.compare(at, 19, "tovra: waiting for ") != 0) err += r.err.substr(at, end - at);
    at = end;
  }
  EXPECT_EQ(err, "tovra: connecting to 127.0.0.1:" + port +
                     "\u2026\n"
                     "tovra: 127.0.0.1:" +
                     port +
                     " refused the connection: nothing listens there\n"
                     "tovra: " +
                     server +
                     " answered \"no such name\" for nowhere.provider.test\n"
                     "tovra: " +
                     server +
                     " answered \"no such name\" for nowhere.\n"
                     "tovra: connecting to 127.0.0.1:" +
                     port +
                     "\u2026\n"
                     "tovra: 127.0.0.1:" +
                     port + " refused the connection: nothing listens there\n");
}

}  // namespace

namespace {

// With the name server set by the config, the advice names its key and the
// file, not resolv2 nor TOVRA_DNS_PORT (which that server does not use).
TEST(DetectionDiagnosticsE2E, ConfiguredNameServerAdviceNamesTheConfig) {
  // Has to stay open until the loop ends; once closed, its port would refuse queries and the
  // silence row would turn into the first one.
  platform::Socket silent = platform::Socket::Udp();  // bound, never read: no answer
  platform::Endpoint quiet;
  ASSERT_TRUE(silent.BindLoopback(0) && silent.LocalEndpoint(&quiet));
  const struct {
    const char* label;
    uint16_t port;
    const char* advice;  // {CONF} replaced
  } cases[] = {
      {"nothing listens", ClosedUdpPort(),
       " refused every query: nothing listens there; check NameServer in {CONF}\n"},
      {"silence", quiet.port,
       "tovra: check NameServer in {CONF} and the network; DnsTimeout there gives a slow name "
       "server longer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // Domain and NameServer together take the place of resolv2, so the run is given no ETC.
    std::string conf = dir.Write("step.conf",
                                 "Username = bob\nDomain = provider.test\n"
                                 "NameServer = 127.0.0.1:" +
                                     std::to_string(c.port) + "\n");
    ProcessOptions o;
    // One-shot steps wait longer than the shell by default; one second keeps the silence row
    // short.
    o.env = {{"TOVRA_DNS_TIMEOUT", "1"}, {"CREDENTIALS_DIRECTORY", ""}};
    o.args = {"--status", "--config", conf};
    ProcessResult r = RunProcess(o);
    EXPECT_EQ(r.exit_status, 3) << r.err;
    std::string advice = c.advice;
    // 6 is the length of "{CONF}". An advice text without the placeholder would make replace
    // throw, so new rows must include it.
    advice.replace(advice.find("{CONF}"), 6, conf);
    EXPECT_NE(r.err.find(advice), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("resolv2"), std::string::npos) << r.err;
    // The shared prefix covers both the port and the timeout variable.
    EXPECT_EQ(r.err.find("TOVRA_DNS_"), std::string::npos) << r.err;
  }
}

// A Toshiba login whose server look-up went unanswered keeps its status
// text and says which look-up it was.
TEST(DetectionDiagnosticsE2E, ToshibaLoginNamesTheUnansweredLookUp) {
  // The tosauth answer lets detection succeed, so the silence is first met when the login looks up
  // its own server.
  FakeNameServer dns;
  dns.AddAddress("tosauth", "127.0.0.1");
  dns.AddSilence("slowlogin");
  TempDir etc;
  ProcessOptions o;
  o.env = dns.Env(etc);
  // Must agree with "within 1 s" in the expected text.
  o.env["TOVRA_DNS_TIMEOUT"] = "1";
  o.env["CREDENTIALS_DIRECTORY"] = "";
  o.args = {"--login", "--password-stdin", "--config",
            etc.Write("step.conf",
                      "Username = bob\nLoginName = slowlogin\nTestLocalAddress = 127.0.0.1\n")};
  o.input = "secret\n";
  ProcessResult r = RunProcess(o);
  EXPECT_NE(r.exit_status, 0);
  // One search string spans both lines, so the look-up line must directly follow the status text.
  // It stops at the bracket because the number of tries depends on timing.
  EXPECT_NE(r.err.find("tovra: login failed: Could not determine local IP address (-2)\n"
                       "tovra: no answer from 127.0.0.1:" +
                       std::to_string(dns.port()) + " for slowlogin.provider.test within 1 s ("),
            std::string::npos)
      << r.err;
}

}  // namespace
