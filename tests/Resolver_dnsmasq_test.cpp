// Interoperation with a name server nobody here wrote: dnsmasq on a high
// loopback port, with only the names these tests give it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "auth/CAuthentication.h"
#include "auth/CResolver.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "tests/FakeNameServer.h"
#include "tests/StubAuth.h"
#include "tests/TovraProcess.h"
#include "tests/UdpRelay.h"

namespace {

// Runs a real dnsmasq as a child process on a loopback port and checks the resolver, the DNS
// checks built on it and the tovra binary against its answers. Each fixture looks for the program,
// skips the test if there is none, starts the server with its names on the command line, and only
// then knows the port that lookups must use. In-process tests pass that port through ResolverEnv,
// and tests of the binary pass it through TOVRA_DNS_PORT. A resolv2 file in a temporary directory
// supplies the domain and the name server address, so it has to be written before a lookup is
// made.
const char* FindDnsmasq() {
  for (const char* path : {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq", "/sbin/dnsmasq"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

/// A free UDP port on 127.0.0.1 (free when asked; dnsmasq then takes it).
uint16_t PickPort() {
  // Binding to port 0 lets the kernel pick the port, which LocalEndpoint then reads back. A result
  // of 0 means failure, and Start gives up that attempt on it.
  platform::Socket s = platform::Socket::Udp();
  platform::Endpoint local;
  if (!s.BindLoopback(0) || !s.LocalEndpoint(&local)) return 0;
  return local.port;
}

/// Whether something holds the UDP port on 127.0.0.1.
bool PortTaken(uint16_t port) {
  // The test is a bind of its own: only EADDRINUSE counts as taken, so a bind that fails for
  // another reason reports false. errno is read only after bind has failed, when it is meaningful.
  platform::Socket s = platform::Socket::Udp();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = platform::LoopbackAddress();
  // The port is kept in host order and needs htons here, while LoopbackAddress goes into s_addr as
  // it is.
  sa.sin_port = htons(port);
  return bind(s.Fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
}

/// Whether a name server answers on the UDP port of 127.0.0.1: a reply with
/// the query's ID from that port. Another program that took the port in the
/// meantime (dnsmasq then exits) gives none.
bool Answers(uint16_t port) {
  platform::Socket s = platform::Socket::Udp();
  if (!s.BindLoopback(0)) return false;
  // The query is 28 bytes: a 12-byte header, 12 bytes of name and 4 of type and class. The name
  // ready.test need not exist, because only the ID and the source port of the reply are checked,
  // so an error reply also proves that a server is there.
  const unsigned char query[] = {
      0x7A, 0x11,                          // ID
      0x01, 0x00,                          // standard query, recursion desired
      0x00, 0x01,                          // 1 question
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // no other records
      0x05, 'r',  'e',  'a',  'd',  'y',   // "ready"
      0x04, 't',  'e',  's',  't',         // "test"
      0x00,                                // root
      0x00, 0x01,                          // QTYPE A
      0x00, 0x01,                          // QCLASS IN
  };
  if (s.SendTo(query, sizeof query, platform::LoopbackAddress(), port) !=
      static_cast<long>(sizeof query)) {
    return false;
  }
  unsigned char reply[512];
  platform::Endpoint from;
  // The last argument is a point in time, not a duration. An unanswered query costs about 200 ms,
  // after which the loop in Start can ask again.
  long got = s.ReceiveBy(reply, sizeof reply, &from, platform::MonotonicMs() + 200);
  // The length is tested first, since reply is uninitialized beyond the bytes received.
  return got >= 2 && reply[0] == query[0] && reply[1] == query[1] && from.port == port;
}

/// dnsmasq in the foreground, serving provider.test from its command line only.
class Dnsmasq {
 public:
  /// zones: options that replace the provider.test names (the detection cases).
  explicit Dnsmasq(const char* binary, const std::vector<std::string>& zones = {}) : zones_(zones) {
    // Each attempt picks a new port, so losing one to another program is not final. After five
    // failures server_ is still null and running() reports false.
    for (int attempt = 0; attempt < 5 && server_ == nullptr; ++attempt) Start(binary);
  }
  ~Dnsmasq() { Stop(); }
  bool running() const { return server_ != nullptr; }
  uint16_t port() const { return port_; }

 private:
  void Start(const char* binary) {
    port_ = PickPort();
    if (port_ == 0) return;
    // The empty configuration, --no-resolv and --no-hosts keep the machine's own settings,
    // upstream servers and hosts file out of the answers. Staying in the foreground keeps dnsmasq
    // the direct child, so that Signal, Wait and Ended act on the server itself. The TTL of 300 is
    // the one ResolvesARelativeName expects.
    std::vector<std::string> args = {
        binary,
        "--keep-in-foreground",
        "--conf-file=/dev/null",
        "--no-resolv",
        "--no-hosts",
        "--pid-file=",
        "--port=" + std::to_string(port_),
        "--listen-address=127.0.0.1",
        "--bind-interfaces",
        "--local-ttl=300",
    };
    std::vector<std::string> names = {
        "--local=/provider.test/",  // name errors for every other name in the domain
        "--address=/tosauth.provider.test/127.0.0.1",
        "--address=/logintest.provider.test/127.0.0.1",
        "--host-record=canon.provider.test,10.0.0.5",
        "--cname=alias.provider.test,canon.provider.test",
    };
    // Both conditions must pick the same vector, because the two iterators have to belong to one
    // container. Given zones replace the default names entirely; they are not added to them.
    args.insert(args.end(), zones_.empty() ? names.begin() : zones_.begin(),
                zones_.empty() ? names.end() : zones_.end());
    auto server = std::make_unique<ChildProcess>(args, std::map<std::string, std::string>{});
    if (!server->started()) return;
    // Ready once it answers on the port; gone if it exited (the port was
    // taken). Holding the port is not enough: under load another test can
    // take it between PickPort and dnsmasq's bind.
    long long deadline = platform::MonotonicMs() + 5000 * TimeScale();
    // Ended() cuts the wait short when dnsmasq has exited, so a lost port does not use up the
    // whole deadline before the next attempt.
    while (platform::MonotonicMs() < deadline && !server->Ended()) {
      // PortTaken comes first because it returns at once, while Answers may wait 200 ms for a port
      // that nobody holds yet.
      if (PortTaken(port_) && Answers(port_)) {
        // Only a server that has answered is moved into server_. On the other paths it stays null,
        // which is what makes the constructor try again.
        server_ = std::move(server);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void Stop() {
    if (server_ == nullptr) return;
    // The signal has to precede the wait, which is bounded so that a server slow to end cannot
    // hang the test run.
    server_->Signal(SIGTERM);
    server_->Wait(5000 * TimeScale());
    server_.reset();
  }

  std::vector<std::string> zones_;
  std::unique_ptr<ChildProcess> server_;
  uint16_t port_ = 0;
};

class ResolverDnsmasq : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = FindDnsmasq();
    // Skipping, like a failed ASSERT below, returns from SetUp at once, and GoogleTest then does
    // not run the test body, so the tests may use server_ without checking it.
    if (binary == nullptr) GTEST_SKIP() << "dnsmasq not installed (apt-get install dnsmasq)";
    server_ = std::make_unique<Dnsmasq>(binary);
    ASSERT_TRUE(server_->running()) << "dnsmasq did not start";
    // The domain line completes relative names: tosauth is looked up as tosauth.provider.test.
    etc_.Write("resolv2", "domain provider.test\nnameserver 127.0.0.1\n");
    env_ = std::make_unique<ResolverEnv>(etc_.path(), server_->port());
  }

  // Members are destroyed in reverse order: first env_, then the server, and last the directory
  // whose path env_ was given.
  TempDir etc_;
  std::unique_ptr<Dnsmasq> server_;
  std::unique_ptr<ResolverEnv> env_;
};

TEST_F(ResolverDnsmasq, ResolvesARelativeName) {
  CResolver r;
  ASSERT_EQ(r.Resolve("tosauth"), 0);
  ASSERT_EQ(r.AnswerCount, 1);
  // The first argument 1 selects the answer section and the second is the record's index. Type 1
  // is A and class 1 is IN, so the data is the four bytes of an IPv4 address.
  EXPECT_EQ(r.GetType(1, 0), 1);
  EXPECT_EQ(r.GetClass(1, 0), 1);
  EXPECT_EQ(r.GetTTL(1, 0), 300);
  EXPECT_EQ(r.GetRRLength(1, 0), 4);
  char name[256];
  EXPECT_GT(r.GetName(1, 0, name, sizeof name), 0);
  EXPECT_STREQ(name, "tosauth.provider.test");
  const unsigned char* a = r.GetRR(1, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ((std::vector<int>{a[0], a[1], a[2], a[3]}), (std::vector<int>{127, 0, 0, 1}));
}

TEST_F(ResolverDnsmasq, AbsoluteNamesAndNameErrors) {
  CResolver r;
  // The trailing dot makes the name absolute, so the domain from resolv2 is not appended.
  EXPECT_EQ(r.Resolve("canon.provider.test."), 0);
  EXPECT_EQ(r.AnswerCount, 1);
  // A name error for the completed name, then a refusal for the bare one.
  CResolver missing;
  EXPECT_EQ(missing.Resolve("nothing"), -4);
  EXPECT_EQ(missing.AnswerCount, -1);
}

TEST_F(ResolverDnsmasq, CheckDnsFollowsTheCname) {
  StubAuth auth;
  // CheckDNS takes a prefix and works on the variables named after it: it reads StatusName,
  // replaces it with the name at the end of the alias, and puts the address in StatusAddress.
  auth.Set("StatusName", "alias");
  EXPECT_EQ(auth.CheckDNS("Status"), 0);
  EXPECT_EQ(auth.Text("StatusName"), "canon.provider.test");
  EXPECT_EQ(auth.Text("StatusAddress"), "10.0.0.5");
  auth.Set("LoginName", "nothing");
  EXPECT_EQ(auth.CheckDNS("Login"), -2);
}

TEST_F(ResolverDnsmasq, StatusProbeAndLocalAddress) {
  platform::Socket listener = platform::Socket::Tcp();
  platform::Endpoint local;
  // The order matters: the port is known only after the bind. The test never calls accept, since
  // the kernel completes connections to a listening TCP socket by itself.
  ASSERT_TRUE(listener.BindLoopback(0) && listener.Listen() && listener.LocalEndpoint(&local));
  StubAuth auth;
  auth.Set("TestLoginPort", static_cast<int>(local.port));
  EXPECT_EQ(auth.IsLoggedIn(), 0);
  EXPECT_STREQ(auth.StatusMessage, "User is logged in");
  EXPECT_EQ(auth.Text("TestLoginName"), "logintest.provider.test");
  // The local address toward the host that dnsmasq named.
  auth.Set("TestLocalAddress", auth.Text("TestLoginAddress").c_str());
  auth.Set("TestLocalPort", 6284);
  EXPECT_EQ(auth.GetLocalIP(), 0);
  EXPECT_EQ(auth.Text("LocalAddress"), "127.0.0.1");
}

using DetectionDnsmasqE2E = ResolverDnsmasq;

TEST_F(DetectionDnsmasqE2E, DetectsToshibaThroughTheBinary) {
  ProcessOptions o;
  o.env = {{"ETC", etc_.path()}, {"TOVRA_DNS_PORT", std::to_string(server_->port())}};
  o.args = {"x"};
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_status, 0);
  // The zone has tosauth but no dasprotocol, which gets a name error, so Digital is ruled out and
  // Toshiba is named.
  EXPECT_EQ(r.out, "This is a Toshiba system\nCommand was x\n");
}

// ---------------------------------------------------------------------------
// Detection against dnsmasq: the right family, or none, never a wrong one

const char* kDigitalLine = "This is a Digital system\nCommand was x\n";
const char* kToshibaLine = "This is a Toshiba system\nCommand was x\n";

class DetectionDnsmasq : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = FindDnsmasq();
    if (binary == nullptr) GTEST_SKIP() << "dnsmasq not installed (apt-get install dnsmasq)";
    std::vector<std::string> zones;
    auto many = [&zones](const std::string& name, int count) {
      for (int i = 1; i <= count; ++i)
        zones.push_back("--host-record=" + name + ",10.1.0." + std::to_string(i));
    };
    many("dasprotocol.tcp60.test", 60);
    many("tosauth.tcp100.test", 100);
    // Forty address records of 16 bytes take 640 bytes, more than a 512-byte UDP answer holds.
    // With 12 bytes of header and 28 of question, 29 records make 504 bytes and a thirtieth would
    // not fit.
    many("dasprotocol.tcp40.test", 40);
    // These names belong to the family after the one expected, so a lookup wrongly taken as "no"
    // shows up as a wrong family.
    zones.insert(zones.end(), {"--host-record=tosauth.tcp60.test,127.0.0.2",
                               "--host-record=hpauth.tcp100.test,127.0.0.3",
                               "--host-record=tosauth.tcp40.test,127.0.0.2"});
    // Digital's name as a chain of CNAMEs (dnsmasq refuses to start with a
    // loop among its --cname options, so it has none); Toshiba's answers.
    for (int links : {1, 5, 17, 20, 21}) {
      const std::string domain = "chain" + std::to_string(links) + ".test";
      std::string from = "dasprotocol." + domain;
      // Each round links the current name to the next and moves on to it. For one link,
      // dasprotocol.chain1.test points to l1.chain1.test, and the host record after the loop gives
      // that last name 10.2.0.1.
      for (int i = 1; i <= links; ++i) {
        std::string to = "l" + std::to_string(i) + "." + domain;
        zones.push_back("--cname=" + from + "," + to);
        from = to;
      }
      zones.push_back("--host-record=" + from + ",10.2.0." + std::to_string(links));
      zones.push_back("--host-record=tosauth." + domain + ",127.0.0.2");
      zones.push_back("--local=/" + domain + "/");
    }
    zones.insert(zones.end(), {"--cname=dasprotocol.xzone.test,host.other.test",
                               "--host-record=host.other.test,10.2.0.99",
                               "--host-record=tosauth.xzone.test,127.0.0.2"});
    for (const char* domain :
         {"tcp60.test", "tcp100.test", "tcp40.test", "dangling.test", "xzone.test", "other.test"}) {
      // Names in these domains that have no record get a name error from dnsmasq itself. That is
      // what leaves gone.dangling.test without an address.
      zones.push_back(std::string("--local=/") + domain + "/");
    }
    zones.insert(zones.end(),
                 {"--cname=dasprotocol.dangling.test,gone.dangling.test",
                  "--host-record=tosauth.dangling.test,127.0.0.2",
                  // dnsmasq's wildcard: every name under wild.test.
                  "--address=/wild.test/127.0.0.9", "--host-record=tosauth.wild.test,127.0.0.2"});
    server_ = std::make_unique<Dnsmasq>(binary, zones);
    ASSERT_TRUE(server_->running()) << "dnsmasq did not start";
  }

  // The port is a parameter because the case with TCP refused goes through a relay instead of
  // straight to the server. The directory lasts until the process has ended and its result is
  // returned.
  ProcessResult Run(const std::string& domain, uint16_t port, std::vector<std::string> args) {
    TempDir etc;
    etc.Write("resolv2", "domain " + domain + "\nnameserver 127.0.0.1\n");
    ProcessOptions o;
    o.env = {{"ETC", etc.path()},
             {"TOVRA_DNS_PORT", std::to_string(port)},
             {"CREDENTIALS_DIRECTORY", ""}};
    for (std::string& a : args) {
      // The word CONFIG stands for a file whose path is known only here. The loop variable is a
      // reference, so the path replaces the word in args before they are handed over.
      if (a == "CONFIG") a = etc.Write("step.conf", "Username = bob\n");
    }
    o.args = args;
    return RunProcess(o);
  }

  TempDir dir_;
  std::unique_ptr<Dnsmasq> server_;
};

TEST_F(DetectionDnsmasq, LargeAnswersDanglingAliasAndTcpRefused) {
  struct {
    const char* domain;
    bool tcp_refused;
    const char* out;
  } const cases[] = {
      {"tcp60.test", false, kDigitalLine},
      {"tcp100.test", false, kToshibaLine},
      {"dangling.test", false, kToshibaLine},
      // dnsmasq's truncated answer holds 29 of the 40 addresses: Digital.
      {"tcp40.test", true, kDigitalLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    // Declared outside the condition so that the relay lives until Run has finished; null means
    // the server is asked directly.
    std::unique_ptr<UdpRelay> relay;
    if (c.tcp_refused) relay = std::make_unique<UdpRelay>(server_->port());
    ProcessResult r = Run(c.domain, relay ? relay->port() : server_->port(), {"x"});
    EXPECT_EQ(r.out, c.out) << r.err;
  }
  ResolverEnv env(dir_.path(), server_->port());
  dir_.Write("resolv2", "domain tcp100.test\nnameserver 127.0.0.1\n");
  CResolver r;
  ASSERT_EQ(r.Resolve("tosauth"), 0);
  EXPECT_TRUE(r.OverTcp);
  EXPECT_EQ(r.AddressCount(), 100);
}

TEST_F(DetectionDnsmasq, CnameChainsAreFollowedToTheirLastName) {
  const char* kNoneLine = "No authentication method detected\n";
  // Twenty links are still followed and twenty-one are not. The chain that is too long gives no
  // family although tosauth answers there, whereas the dangling alias is a definite "no" and lets
  // Toshiba be named.
  const struct {
    const char* domain;
    const char* out;
    const char* stored;  // LoginName after CheckDNS of Digital's name; nullptr: it fails
    const char* err;     // a line on stderr, or nullptr
  } cases[] = {
      {"chain1.test", kDigitalLine, "l1.chain1.test", nullptr},
      {"chain5.test", kDigitalLine, "l5.chain5.test", nullptr},
      {"chain17.test", kDigitalLine, "l17.chain17.test", nullptr},
      {"chain20.test", kDigitalLine, "l20.chain20.test", nullptr},
      {"xzone.test", kDigitalLine, "host.other.test", nullptr},
      {"chain21.test", kNoneLine, nullptr,
       "tovra: the CNAME chain of dasprotocol.chain21.test runs past 20 links "
       "(dasprotocol.chain21.test -> l1.chain21.test -> ... -> l20.chain21.test -> "
       "l21.chain21.test, 21 links)\n"},
      {"dangling.test", kToshibaLine, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    ProcessResult r = Run(c.domain, server_->port(), {"x"});
    EXPECT_EQ(r.out, c.out) << r.err;
    if (c.err != nullptr) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The same name is now checked inside the test process, which shows the stored name that the
    // binary's output does not. The environment is rebuilt for each case and ends with it.
    ResolverEnv env(dir_.path(), server_->port());
    dir_.Write("resolv2", std::string("domain ") + c.domain + "\nnameserver 127.0.0.1\n");
    StubAuth auth;
    auth.Set("LoginName", "dasprotocol");
    const int got = auth.CheckDNS("Login");
    if (c.stored != nullptr) {
      EXPECT_EQ(got, 0);
      EXPECT_EQ(auth.Text("LoginName"), c.stored);
    } else {
      EXPECT_LT(got, 0);
      // A failed check must leave no address behind, whichever negative code it returned.
      EXPECT_EQ(auth.Find("LoginAddress"), nullptr);
    }
  }
}

TEST_F(DetectionDnsmasq, WildcardStopsTheStepsAndFamilyChooses) {
  ProcessResult step = Run("wild.test", server_->port(), {"--status", "--config", "CONFIG"});
  EXPECT_EQ(step.exit_status, 3) << step.err;
  // Only the middle of the message is matched, because text comes before it and the made-up name
  // continues after the last hyphen.
  EXPECT_NE(step.err.find(" answers every name under wild.test (even tovra-no-such-name-"),
            std::string::npos)
      << step.err;
  // Naming the family settles the choice that the wildcard makes impossible, since dasprotocol
  // would get an address here too.
  ProcessResult shell = Run("wild.test", server_->port(), {"--family", "Toshiba", "--", "x"});
  EXPECT_EQ(shell.out, kToshibaLine) << shell.err;
}

}  // namespace
