// Interoperation with name servers nobody here wrote: Unbound, NSD and Knot,
// each started on a free loopback port with a zone this test writes. None of
// them may ask anyone else: Unbound is barred from every outside address.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "auth/CResolver.h"
#include "util/HostName.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "tests/FakeNameServer.h"
#include "tests/SimProcess.h"
#include "tests/StubAuth.h"
#include "tests/TovraProcess.h"
#include "tests/UdpRelay.h"

namespace {

using Outcome = LookupAttempt::Outcome;

/// The zone: the families' test names, the Digital and Toshiba server names,
/// CNAME chains of 1, 2 and 8 hops, an upper-case owner, 40 addresses for one
/// name (more than a 512-byte UDP answer holds) and a name with no address.
std::string ProviderZone() {
  std::string z =
      "$ORIGIN provider.test.\n"
      "$TTL 300\n"
      "@ IN SOA ns.provider.test. hostmaster.provider.test. 1 3600 600 86400 60\n"
      "@ IN NS ns.provider.test.\n"
      "ns IN A 127.0.0.1\n"
      "dasprotocol IN A 127.0.0.1\n"
      "tosauth IN A 127.0.0.2\n"
      "hpauth IN A 127.0.0.3\n"
      "daslogin IN A 127.0.0.4\n"
      "daslogout IN A 127.0.0.5\n"
      "dasstatus IN A 127.0.0.6\n"
      "logintest IN A 127.0.0.7\n"
      "cname1 IN CNAME target\n"
      "cname2 IN CNAME c2a\n"
      "c2a IN CNAME target\n"
      "cname8 IN CNAME c8a\n";
  const char* chain[] = {"c8a", "c8b", "c8c", "c8d", "c8e", "c8f", "c8g"};
  for (int i = 0; i < 7; ++i) {
    z += std::string(chain[i]) + " IN CNAME " + (i == 6 ? "target" : chain[i + 1]) + "\n";
  }
  z += "target IN A 10.0.0.5\n"
       "UPPER IN A 10.0.0.9\n"
       "nodata IN TXT \"no address here\"\n";
  for (int i = 1; i <= 40; ++i) z += "big IN A 10.1.0." + std::to_string(i) + "\n";
  return z;
}

/// A zone of its own for each detection case: resolv2's domain line picks it.
struct DetectionZone {
  const char* domain;
  std::string (*records)();
};

std::string Many(const char* name, int count) {
  std::string z;
  for (int i = 1; i <= count; ++i) {
    z += std::string(name) + " IN A 10.1.0." + std::to_string(i) + "\n";
  }
  return z;
}

/// Digital's test name as a chain of `links` CNAMEs (l1, l2, ...) ending
/// in an address, or in nothing when end_address is false; Toshiba's name
/// answers.
std::string Chain(int links) {
  std::string z = "dasprotocol IN CNAME l1\n";
  for (int i = 1; i < links; ++i)
    z += "l" + std::to_string(i) + " IN CNAME l" + std::to_string(i + 1) + "\n";
  return z + "l" + std::to_string(links) + " IN A 10.2.0." + std::to_string(links) +
         "\ntosauth IN A 127.0.0.2\n";
}

const DetectionZone kDetectionZones[] = {
    {"chain1.test", [] { return Chain(1); }},
    {"chain5.test", [] { return Chain(5); }},
    {"chain17.test", [] { return Chain(17); }},
    {"chain20.test", [] { return Chain(20); }},
    {"chain21.test", [] { return Chain(21); }},
    {"loop.test",
     [] {
       return std::string(
           "dasprotocol IN CNAME la\nla IN CNAME lb\nlb IN CNAME dasprotocol\n"
           "tosauth IN A 127.0.0.2\n");
     }},
    // Into a zone of its own: the authoritative answer holds the CNAME alone.
    {"xzone.test",
     [] { return std::string("dasprotocol IN CNAME host.other.test.\ntosauth IN A 127.0.0.2\n"); }},
    {"other.test", [] { return std::string("host IN A 10.2.0.99\n"); }},
    // Into a zone no server here serves: the link gets no answer.
    {"elsewhere.test",
     [] {
       return std::string("dasprotocol IN CNAME host.nowhere.test.\ntosauth IN A 127.0.0.2\n");
     }},
    // More addresses than a datagram holds: they come over TCP, whole.
    {"tcp60.test", [] { return Many("dasprotocol", 60) + "tosauth IN A 127.0.0.2\n"; }},
    {"tcp100.test", [] { return Many("tosauth", 100) + "hpauth IN A 127.0.0.3\n"; }},
    // Asked through a relay whose TCP port refuses.
    {"tcp40.test", [] { return Many("dasprotocol", 40) + "tosauth IN A 127.0.0.2\n"; }},
    // A Toshiba provider whose Digital name is an alias that leads nowhere.
    {"dangling.test",
     [] {
       return std::string("dasprotocol IN CNAME gone.dangling.test.\ntosauth IN A 127.0.0.2\n");
     }},
    // A Toshiba provider whose name server answers every name.
    {"wild.test", [] { return std::string("* IN A 127.0.0.9\ntosauth IN A 127.0.0.2\n"); }},
};

std::string ZoneText(const DetectionZone& zone) {
  std::string d = zone.domain;
  return "$ORIGIN " + d + ".\n$TTL 300\n@ IN SOA ns." + d + ". hostmaster." + d +
         ". 1 3600 600 86400 60\n@ IN NS ns." + d + ".\nns IN A 127.0.0.1\n" + zone.records();
}

/// A zone file that does not load: the servers that serve it answer SERVFAIL.
const char* kBrokenZone =
    "$ORIGIN broken.test.\n$TTL 300\n@ IN SOA ns hostmaster 1 2 3 4 5\nthis is not a record\n";

/// A port free for UDP and TCP on 127.0.0.1 when asked (the server then takes it).
uint16_t PickPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    platform::Socket udp = platform::Socket::Udp();
    platform::Endpoint local;
    if (!udp.BindLoopback(0) || !udp.LocalEndpoint(&local)) continue;
    platform::Socket tcp = platform::Socket::Tcp();
    if (tcp.BindLoopback(local.port)) return local.port;
  }
  return 0;
}

struct ServerKind {
  const char* name;
  const char* binary;
  const char* package;
  /// Writes the configuration into dir for port; returns the command line.
  std::vector<std::string> (*configure)(const std::string& dir, uint16_t port);
  /// Whether the server follows an 8-hop CNAME chain to its end in one
  /// answer (Knot stops after five records).
  bool whole_chain;
};

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

/// The configuration lines of every detection zone, in the server's form.
std::string DetectionZoneLines(std::string (*form)(const std::string& domain,
                                                   const std::string& dir),
                               const std::string& dir) {
  std::string lines;
  for (const DetectionZone& zone : kDetectionZones) lines += form(zone.domain, dir);
  return lines;
}

std::vector<std::string> ConfigureUnbound(const std::string& dir, uint16_t port) {
  WriteFile(
      dir + "/unbound.conf",
      "server:\n"
      "  interface: 127.0.0.1\n"
      "  port: " +
          std::to_string(port) +
          "\n"
          "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
          "  directory: \"" +
          dir +
          "\"\n"
          "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n"
          "  do-ip6: no\n"
          "  access-control: 127.0.0.0/8 allow\n"
          "  module-config: \"iterator\"\n"
          // Never a query to anyone else: every IPv4 address is barred, and
          // the root points at a loopback port nobody serves.
          "  do-not-query-address: 0.0.0.0/0\n"
          "  local-zone: \"test.\" nodefault\n"
          "remote-control:\n  control-enable: no\n"
          "auth-zone:\n  name: \"provider.test.\"\n"
          "  zonefile: \"" +
          dir +
          "/provider.test.zone\"\n"
          "  for-downstream: yes\n  for-upstream: no\n  fallback-enabled: no\n" +
          DetectionZoneLines(
              [](const std::string& d, const std::string& dir_) {
                return "auth-zone:\n  name: \"" + d + ".\"\n  zonefile: \"" + dir_ + "/" + d +
                       ".zone\"\n  for-downstream: yes\n  for-upstream: no\n  fallback-enabled: no\n";
              },
              dir) +
          // Its one forwarder may not be asked: SERVFAIL for the whole zone.
          "forward-zone:\n  name: \"broken.test.\"\n  forward-addr: 127.0.0.1@1\n"
          "stub-zone:\n  name: \".\"\n  stub-addr: 127.0.0.1@1\n");
  return {"-d", "-c", dir + "/unbound.conf"};
}

std::vector<std::string> ConfigureNsd(const std::string& dir, uint16_t port) {
  WriteFile(dir + "/nsd.conf",
            "server:\n"
            "  ip-address: 127.0.0.1\n"
            "  port: " +
                std::to_string(port) +
                "\n"
                "  username: \"\"\n  chroot: \"\"\n"
                "  zonesdir: \"" +
                dir +
                "\"\n"
                "  database: \"\"\n"
                "  zonelistfile: \"" +
                dir +
                "/zone.list\"\n"
                "  xfrdfile: \"" +
                dir +
                "/xfrd.state\"\n"
                "  xfrdir: \"" +
                dir +
                "\"\n"
                "  pidfile: \"" +
                dir +
                "/nsd.pid\"\n"
                "  logfile: \"" +
                dir +
                "/nsd.log\"\n"
                "  verbosity: 0\n  do-ip6: no\n  server-count: 1\n  tcp-count: 10\n"
                "remote-control:\n  control-enable: no\n"
                "zone:\n  name: provider.test\n  zonefile: provider.test.zone\n"
                "zone:\n  name: broken.test\n  zonefile: broken.test.zone\n" +
                DetectionZoneLines(
                    [](const std::string& d, const std::string&) {
                      return "zone:\n  name: " + d + "\n  zonefile: " + d + ".zone\n";
                    },
                    dir));
  return {"-d", "-c", dir + "/nsd.conf"};
}

std::vector<std::string> ConfigureKnot(const std::string& dir, uint16_t port) {
  WriteFile(dir + "/knot.conf",
            "server:\n"
            "    listen: 127.0.0.1@" +
                std::to_string(port) +
                "\n"
                "    rundir: " +
                dir +
                "\n"
                "log:\n  - target: stderr\n    any: error\n"
                "database:\n    storage: " +
                dir +
                "\n"
                "template:\n  - id: default\n    storage: " +
                dir +
                "\n"
                "    file: \"%s.zone\"\n    zonefile-sync: -1\n    journal-content: none\n"
                "zone:\n  - domain: provider.test\n  - domain: broken.test\n" +
                DetectionZoneLines([](const std::string& d,
                                      const std::string&) { return "  - domain: " + d + "\n"; },
                                   dir));
  return {"-c", dir + "/knot.conf"};
}

const ServerKind kServers[] = {
    {"Unbound", "/usr/sbin/unbound", "unbound", ConfigureUnbound, true},
    {"NSD", "/usr/sbin/nsd", "nsd", ConfigureNsd, true},
    {"Knot", "/usr/sbin/knotd", "knot", ConfigureKnot, false},
};

/// One server of a kind, in the foreground, with its zones in a directory of
/// its own; stopped with SIGTERM by the destructor.
class NameServerProcess {
 public:
  NameServerProcess(const ServerKind& kind, const TempDir& dir) : kind_(kind), dir_(dir.path()) {
    dir.Write("provider.test.zone", ProviderZone());
    dir.Write("broken.test.zone", kBrokenZone);
    for (const DetectionZone& zone : kDetectionZones)
      dir.Write(std::string(zone.domain) + ".zone", ZoneText(zone));
    dir.Write("resolv2", "domain provider.test\nnameserver 127.0.0.1\n");
    for (int attempt = 0; attempt < 5 && server_ == nullptr; ++attempt) Start();
  }
  ~NameServerProcess() { Stop(); }
  bool running() const { return server_ != nullptr; }
  uint16_t port() const { return port_; }
  /// What the server (and any attempt before it) wrote.
  std::string Log() const {
    return server_ == nullptr ? earlier_ : earlier_ + server_->Output() + server_->Errors();
  }

 private:
  void Start() {
    port_ = PickPort();
    if (port_ == 0) return;
    std::vector<std::string> args = kind_.configure(dir_, port_);
    args.insert(args.begin(), kind_.binary);
    auto server = std::make_unique<ChildProcess>(args, std::map<std::string, std::string>{});
    if (!server->started()) return;
    // Ready once it answers for its zone; gone if it exited (the port was taken).
    ResolverEnv env(dir_, port_);
    long long deadline = platform::MonotonicMs() + 10000LL * TimeScale();
    while (platform::MonotonicMs() < deadline && !server->Ended()) {
      CResolver probe;
      if (probe.Resolve("ns.provider.test.") == 0 && probe.AnswerCount > 0) {
        server_ = std::move(server);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server->Signal(SIGKILL);
    server->Wait(5000);
    earlier_ += server->Output() + server->Errors();
  }

  /// A server that does not end in 5 s is killed.
  void Stop() {
    if (server_ == nullptr) return;
    server_->Signal(SIGTERM);
    server_->Wait(5000);
    server_.reset();
  }

  const ServerKind& kind_;
  std::string dir_;
  std::unique_ptr<ChildProcess> server_;
  std::string earlier_;
  uint16_t port_ = 0;
};

class ResolverInterop : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    const ServerKind& kind = GetParam();
    if (access(kind.binary, X_OK) != 0) {
      GTEST_SKIP() << kind.name << " not installed (apt-get install " << kind.package << ")";
    }
    server_ = std::make_unique<NameServerProcess>(kind, dir_);
    ASSERT_TRUE(server_->running()) << kind.name << " did not start:\n" << server_->Log();
    env_ = std::make_unique<ResolverEnv>(dir_.path(), server_->port());
  }

  TempDir dir_;
  std::unique_ptr<NameServerProcess> server_;
  std::unique_ptr<ResolverEnv> env_;
};

struct AddressCase {
  const char* root_name;  // the value of the host name variable
  const char* address;    // expected address, nullptr: CheckDNS fails
  int result;             // CheckDNS result
};

TEST_P(ResolverInterop, ServerNamesCnameChainsAndCase) {
  const AddressCase cases[] = {
      {"dasprotocol", "127.0.0.1", 0},
      {"tosauth", "127.0.0.2", 0},
      {"hpauth", "127.0.0.3", 0},
      {"daslogin", "127.0.0.4", 0},
      {"daslogout", "127.0.0.5", 0},
      {"dasstatus", "127.0.0.6", 0},
      {"logintest", "127.0.0.7", 0},
      {"cname1", "10.0.0.5", 0},
      {"cname2", "10.0.0.5", 0},
      // Followed to its end however many records the server puts in one answer.
      {"cname8", "10.0.0.5", 0},
      {"upper", "10.0.0.9", 0},
      {"UPPER", "10.0.0.9", 0},
      {"TosAuth", "127.0.0.2", 0},
      {"nothing", nullptr, -2},
      {"nodata", nullptr, -3},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.root_name);
    StubAuth auth;
    auth.Set("LoginName", c.root_name);
    EXPECT_EQ(auth.CheckDNS("Login"), c.result);
    if (c.address != nullptr) {
      EXPECT_EQ(auth.Text("LoginAddress"), c.address);
      // What reaches the store is a plain host name in the provider's domain.
      std::string stored = auth.Text("LoginName");
      EXPECT_TRUE(IsValidHostName(stored.c_str())) << stored;
      EXPECT_NE(stored.find(".provider.test"), std::string::npos) << stored;
    } else {
      EXPECT_EQ(auth.Find("LoginAddress"), nullptr);
    }
  }
}

TEST_P(ResolverInterop, EightHopChainAsTheServerSendsIt) {
  CResolver r;
  ASSERT_EQ(r.Resolve("cname8"), 0);
  EXPECT_EQ(r.LastVerdict, CResolver::Verdict::kAddress);
  ASSERT_GE(r.FirstAddress(), 0);
  // Eight CNAMEs and the address in one answer, or the rest of the chain in
  // the answer for the last name the server's answer reached.
  if (GetParam().whole_chain) {
    ASSERT_EQ(r.AnswerCount, 9);
    EXPECT_EQ(r.GetType(1, 8), 1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r.GetType(1, i), 5) << i;
  }
  const unsigned char* a = r.GetRR(1, r.FirstAddress());
  EXPECT_EQ((std::vector<int>{a[0], a[1], a[2], a[3]}), (std::vector<int>{10, 0, 0, 5}));
}

TEST_P(ResolverInterop, FortyAddressesComeOverTcpAfterTheTruncatedAnswer) {
  CResolver r;
  ASSERT_EQ(r.Resolve("big"), 0);
  EXPECT_TRUE(r.OverTcp);
  ASSERT_EQ(r.AnswerCount, 40);
  std::vector<std::string> seen;
  for (int i = 0; i < r.AnswerCount; ++i) {
    ASSERT_EQ(r.GetType(1, i), 1);
    ASSERT_EQ(r.GetRRLength(1, i), 4);
    uint32_t a = 0;
    memcpy(&a, r.GetRR(1, i), 4);
    seen.push_back(platform::FormatIPv4(a));
  }
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected;
  for (int i = 1; i <= 40; ++i) expected.push_back("10.1.0." + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

TEST_P(ResolverInterop, NameErrorNoDataAndServerFailure) {
  struct {
    const char* name;
    int result;
    Outcome last;  // what the last attempt came to
    int answers;
  } cases[] = {
      // A name error for the completed name; the absolute one is refused or fails.
      {"nothing", -4, Outcome::kNone, -1},
      {"nothing.provider.test.", -4, Outcome::kNameError, -1},
      {"nodata", 0, Outcome::kAnswered, 0},
      {"x.broken.test.", -4, Outcome::kServerFailure, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CResolver r;
    EXPECT_EQ(r.Resolve(c.name), c.result);
    EXPECT_EQ(r.AnswerCount, c.answers);
    if (c.last != Outcome::kNone) {
      EXPECT_EQ(r.LastAttempt.outcome, c.last);
    }
    EXPECT_EQ(r.LastAttempt.tries, 1);  // every one of them answered at once
  }
  // The authority section of the empty answer holds the zone's SOA.
  CResolver r;
  ASSERT_EQ(r.Resolve("nodata"), 0);
  ASSERT_GE(r.AuthorityCount, 1);
  EXPECT_EQ(r.GetType(2, 0), 6);
}

TEST_P(ResolverInterop, DetectsDigitalThroughTheBinary) {
  ProcessOptions o;
  o.env = {{"ETC", dir_.path()}, {"TOVRA_DNS_PORT", std::to_string(server_->port())}};
  o.args = {"--", "x"};
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "This is a Digital system\nCommand was x\n");
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Detection against each server: the right family, or none, never a wrong one

const char* kDigitalLine = "This is a Digital system\nCommand was x\n";
const char* kToshibaLine = "This is a Toshiba system\nCommand was x\n";
const char* kNoneLine = "No authentication method detected\n";

/// tovra with resolv2 naming domain and the name server at port.
ProcessResult RunTovra(const std::string& domain, uint16_t port, std::vector<std::string> args,
                       const char* dns_timeout = nullptr) {
  TempDir etc;
  etc.Write("resolv2", "domain " + domain + "\nnameserver 127.0.0.1\n");
  ProcessOptions o;
  o.env = {
      {"ETC", etc.path()}, {"TOVRA_DNS_PORT", std::to_string(port)}, {"CREDENTIALS_DIRECTORY", ""}};
  if (dns_timeout != nullptr) o.env["TOVRA_DNS_TIMEOUT"] = dns_timeout;
  for (std::string& a : args) {
    if (a == "CONFIG") a = etc.Write("step.conf", "Username = bob\n");
  }
  o.args = args;
  return RunProcess(o);
}

std::vector<std::string> Addresses(CResolver& r) {
  std::vector<std::string> seen;
  for (int i = 0; i < r.AnswerCount; ++i) {
    if (r.GetType(1, i) != 1 || r.GetRRLength(1, i) != 4) continue;
    uint32_t a = 0;
    memcpy(&a, r.GetRR(1, i), 4);
    seen.push_back(platform::FormatIPv4(a));
  }
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST_P(ResolverInterop, SixtyAndAHundredAddressesComeWholeOverTcp) {
  for (int count : {60, 100}) {
    SCOPED_TRACE(count);
    std::string name = count == 60 ? "dasprotocol.tcp60.test." : "tosauth.tcp100.test.";
    CResolver r;
    ASSERT_EQ(r.Resolve(name.c_str()), 0);
    EXPECT_TRUE(r.OverTcp);
    EXPECT_EQ(r.LastVerdict, CResolver::Verdict::kAddress);
    EXPECT_EQ(r.AddressCount(), count);
    std::vector<std::string> expected;
    for (int i = 1; i <= count; ++i) expected.push_back("10.1.0." + std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Addresses(r), expected);
    // The store takes its address from the whole answer.
    StubAuth auth;
    auth.Set("LoginName", name.c_str());
    EXPECT_EQ(auth.CheckDNS("Login"), 0);
    EXPECT_EQ(auth.Text("LoginAddress").rfind("10.1.0.", 0), 0u) << auth.Text("LoginAddress");
  }
  ProcessResult digital = RunTovra("tcp60.test", server_->port(), {"x"});
  EXPECT_EQ(digital.out, kDigitalLine) << digital.err;
  ProcessResult toshiba = RunTovra("tcp100.test", server_->port(), {"x"});
  EXPECT_EQ(toshiba.out, kToshibaLine) << toshiba.err;
}

TEST_P(ResolverInterop, TcpRefusedNeverNamesALaterFamily) {
  UdpRelay relay(server_->port());
  ASSERT_NE(relay.port(), 0);
  ProcessResult r = RunTovra("tcp40.test", relay.port(), {"x"});
  // What the truncated answer holds decides: an address of the name, or
  // no family with the cause; Toshiba's name is never asked.
  if (r.out == kNoneLine) {
    EXPECT_NE(r.err.find("dasprotocol.tcp40.test was truncated, and TCP to 127.0.0.1:" +
                         std::to_string(relay.port()) + " failed: Connection refused\n"),
              std::string::npos)
        << r.err;
  } else {
    EXPECT_EQ(r.out, kDigitalLine) << r.err;
  }
  std::cout << GetParam().name << " with TCP refused: " << r.out.substr(0, r.out.find('\n'))
            << "\n";
}

// CNAME chains as each server answers them (cut after a few records, or the
// CNAME alone for a name in another zone): followed to the last name, and
// only that name's "no" rules the family out.
TEST_P(ResolverInterop, CnameChainsAreFollowedToTheirLastName) {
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
      {"loop.test", kNoneLine, nullptr,
       "tovra: the CNAME chain of dasprotocol.loop.test loops (dasprotocol.loop.test -> "
       "la.loop.test -> lb.loop.test -> dasprotocol.loop.test)\n"},
      // The chain's last name does not exist: Digital is ruled out.
      {"dangling.test", kToshibaLine, nullptr, nullptr},
      // Its link is refused (or the server fails the whole chain): no answer.
      {"elsewhere.test", kNoneLine, nullptr, "dasprotocol.elsewhere.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    ProcessResult r = RunTovra(c.domain, server_->port(), {"x"});
    EXPECT_EQ(r.out, c.out) << r.err;
    if (c.err != nullptr) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    StubAuth auth;
    auth.Set("LoginName", (std::string("dasprotocol.") + c.domain + ".").c_str());
    const int got = auth.CheckDNS("Login");
    if (c.stored != nullptr) {
      EXPECT_EQ(got, 0);
      EXPECT_EQ(auth.Text("LoginName"), c.stored);
      EXPECT_EQ(auth.Text("LoginAddress").rfind("10.2.0.", 0), 0u) << auth.Text("LoginAddress");
    } else {
      // A loop or a chain too long has no answer ("Error trying to resolve");
      // a last name that does not exist is the server's "no" (-2 or -3, as
      // the server sends it with the first answer or the next).
      if (c.out == kNoneLine) {
        EXPECT_EQ(got, -2);
      } else {
        EXPECT_LT(got, 0);
      }
      EXPECT_EQ(auth.Find("LoginAddress"), nullptr);
    }
  }
}

TEST_P(ResolverInterop, DanglingCnameIsNoAddress) {
  StubAuth auth;
  auth.Set("LoginName", "dasprotocol.dangling.test.");
  EXPECT_NE(auth.CheckDNS("Login"), 0);
  EXPECT_EQ(auth.Find("LoginAddress"), nullptr);
  ProcessResult r = RunTovra("dangling.test", server_->port(), {"x"});
  EXPECT_EQ(r.out, kToshibaLine) << r.err;
}

TEST_P(ResolverInterop, WildcardStopsTheStepsAndFamilyChooses) {
  ProcessResult step = RunTovra("wild.test", server_->port(), {"--status", "--config", "CONFIG"});
  EXPECT_EQ(step.exit_status, 3) << step.err;
  EXPECT_NE(step.err.find(" answers every name under wild.test (even tovra-no-such-name-"),
            std::string::npos)
      << step.err;
  ProcessResult shell = RunTovra("wild.test", server_->port(), {"--family", "Toshiba", "--", "x"});
  EXPECT_EQ(shell.out, kToshibaLine) << shell.err;
}

INSTANTIATE_TEST_SUITE_P(Servers, ResolverInterop, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<ServerKind>& p) {
                           return std::string(p.param.name);
                         });

// ---------------------------------------------------------------------------
// A recursive Unbound in front of NSD, its cache cold

uint16_t stub_port = 0;  // where the recursive Unbound finds provider.test

std::vector<std::string> ConfigureRecursiveUnbound(const std::string& dir, uint16_t port) {
  WriteFile(dir + "/unbound.conf",
            "server:\n"
            "  interface: 127.0.0.1\n"
            "  port: " +
                std::to_string(port) +
                "\n"
                "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
                "  directory: \"" +
                dir +
                "\"\n"
                "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n"
                "  do-ip6: no\n  do-not-query-localhost: no\n  qname-minimisation: no\n"
                "  access-control: 127.0.0.0/8 allow\n"
                "  module-config: \"iterator\"\n"
                "  local-zone: \"test.\" nodefault\n"
                "remote-control:\n  control-enable: no\n"
                // It asks NSD (through the relay) for provider.test and nobody for
                // anything else: the root points at a port nobody serves.
                "stub-zone:\n  name: \"provider.test.\"\n  stub-addr: 127.0.0.1@" +
                std::to_string(stub_port) +
                "\n"
                "stub-zone:\n  name: \".\"\n  stub-addr: 127.0.0.1@1\n");
  return {"-d", "-c", dir + "/unbound.conf"};
}

const ServerKind kRecursiveUnbound = {"recursive Unbound", "/usr/sbin/unbound", "unbound",
                                      ConfigureRecursiveUnbound, true};

// The zone answers every family's name; Digital is right. A cold cache that
// makes the first answer later than the wait may cost the detection, never
// name Toshiba.
TEST(ResolverRecursive, ColdUnboundInFrontOfNsdNamesDigitalOrNone) {
  for (const ServerKind* kind : {&kServers[0], &kServers[1]}) {
    if (access(kind->binary, X_OK) != 0) {
      GTEST_SKIP() << kind->name << " not installed (apt-get install " << kind->package << ")";
    }
  }
  TempDir auth_dir;
  NameServerProcess nsd(kServers[1], auth_dir);
  ASSERT_TRUE(nsd.running()) << nsd.Log();
  UdpRelay relay(nsd.port());
  ASSERT_NE(relay.port(), 0);
  stub_port = relay.port();
  for (const char* timeout : {static_cast<const char*>(nullptr), "5"}) {
    SCOPED_TRACE(timeout ? timeout : "default wait");
    TempDir dir;
    NameServerProcess unbound(kRecursiveUnbound, dir);  // its probe warms ns.provider.test only
    ASSERT_TRUE(unbound.running()) << unbound.Log();
    relay.HoldFromNext(1500);
    ProcessResult r = RunTovra("provider.test", unbound.port(), {"x"}, timeout);
    if (timeout != nullptr) {
      EXPECT_EQ(r.out, kDigitalLine) << r.err;
    } else {
      EXPECT_TRUE(r.out == kDigitalLine || r.out == kNoneLine) << r.out << r.err;
      std::cout << "cold recursive Unbound, 1 s wait: " << r.out.substr(0, r.out.find('\n'))
                << "\n";
    }
  }
}

}  // namespace
