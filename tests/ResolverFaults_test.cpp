// The resolver on a network that loses, delays, refuses and truncates:
// re-sends within the wait, a refused port, TCP after a truncated answer, and
// the same faults through the binary's detection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "auth/CResolver.h"
#include "methods/Detection.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Socket.h"
#include "tests/FakeNameServer.h"
#include "tests/SimProcess.h"
#include "tests/TovraProcess.h"

namespace {

using Bytes = FakeNameServer::Bytes;
using Outcome = LookupAttempt::Outcome;

/// A UDP port on 127.0.0.1 where nothing listens while the socket that held
/// it is closed: the kernel answers datagrams with port unreachable.
uint16_t ClosedPort() {
  platform::Socket s = platform::Socket::Udp();
  platform::Endpoint local;
  if (!s.BindLoopback(0) || !s.LocalEndpoint(&local)) return 0;
  return local.port;
}

class ResolverFaults : public ::testing::Test {
 protected:
  FakeNameServer dns;
  TempDir etc;
  ResolverEnv env{dns, etc};
};

TEST_F(ResolverFaults, LosslessExchangeSendsOneDatagram) {
  dns.AddAddress("host", "10.1.2.3");
  CResolver r;
  ASSERT_EQ(r.Resolve("host"), 0);
  EXPECT_EQ(r.Tries, 1);
  EXPECT_EQ(dns.QueryCount(), 1);
  EXPECT_EQ(r.LastAttempt.outcome, Outcome::kAnswered);
}

TEST_F(ResolverFaults, LostQueryIsSentAgainAtAThirdOfTheWait) {
  dns.AddAddress("host", "10.1.2.3");
  dns.DropFirstCopies();
  // The clock jumps once the server has dropped the copy it holds.
  platform::SteppedClock clock;
  clock.FollowPeer([this] { return dns.Settled(); });
  platform::ScopedClock installed(clock);
  CResolver r;
  long long start = platform::MonotonicMs();
  ASSERT_EQ(r.Resolve("host"), 0);
  long long took = platform::MonotonicMs() - start;
  EXPECT_EQ(r.AnswerCount, 1);
  EXPECT_EQ(r.Tries, 2);
  // The second copy goes out at a third of the second, and is answered at once.
  EXPECT_EQ(took, 333);
  std::vector<Bytes> q = dns.Queries();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], q[1]);  // the same ID and question
}

TEST_F(ResolverFaults, SilentServerGetsThreeIdenticalCopiesWithinTheWait) {
  dns.AddSilence("quiet.");
  platform::SteppedClock clock;
  clock.PeerSilent();
  platform::ScopedClock installed(clock);
  CResolver r;
  long long start = platform::MonotonicMs();
  EXPECT_EQ(r.Resolve("quiet."), -4);
  long long took = platform::MonotonicMs() - start;
  EXPECT_EQ(took, 1000);
  std::vector<Bytes> q = dns.Queries();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0], q[1]);
  EXPECT_EQ(q[1], q[2]);
  EXPECT_EQ(r.LastAttempt.outcome, Outcome::kNoAnswer);
  EXPECT_EQ(r.LastAttempt.tries, 3);
}

// Detection's later test names go out only once a copy went unanswered,
// and are judged in their order whatever answered first.
TEST_F(ResolverFaults, LaterTestNamesGoOutAheadOnlyAfterALostCopy) {
  const struct {
    const char* label;
    bool lose_first_copies;
    bool every_name;  // a server that answers every name with an address
    const char* family;
  } cases[] = {
      {"lossless", false, false, "Toshiba"},
      {"first copies lost", true, false, "Toshiba"},
      {"first copies lost, every name answers", true, true, "Digital"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeNameServer server;
    server.AddAddress("tosauth", "127.0.0.1");
    if (c.every_name) server.AnswerEveryName("127.0.0.9");
    if (c.lose_first_copies) server.DropFirstCopies();
    TempDir dir;
    ResolverEnv here(server, dir);
    platform::SteppedClock clock;
    clock.FollowPeer([&server] { return server.Settled(); });
    platform::ScopedClock installed(clock);
    DetectionResult found = Detect(DetectionRequest(), nullptr);
    ASSERT_NE(found.found, nullptr) << ForTerminal(found.causes);
    EXPECT_STREQ(found.found->name, c.family);
    std::vector<std::string> names = server.QueriedNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "dasprotocol.provider.test");
    if (!c.lose_first_copies) {
      EXPECT_EQ(names, (std::vector<std::string>{"dasprotocol.provider.test", "dasprotocol",
                                                 "tosauth.provider.test"}));
    } else {
      // HP's name is never reached in turn: it went out ahead.
      EXPECT_NE(std::find(names.begin(), names.end(), "hpauth.provider.test"), names.end());
    }
  }
}

TEST_F(ResolverFaults, EmptyDatagramFromTheServerIsIgnored) {
  dns.AddScript("host", [](const Bytes& q) {
    return std::vector<FakeNameServer::Datagram>{{Bytes(), false},
                                                 {FakeNameServer::AddressReply(q, 1), false}};
  });
  CResolver r;
  ASSERT_EQ(r.Resolve("host"), 0);
  EXPECT_EQ(r.AnswerCount, 1);
  EXPECT_EQ(dns.QueryCount(), 1);
}

TEST_F(ResolverFaults, FloodFromTheServerCannotStretchTheWait) {
  // Forged answers from the server's own port keep coming, a burst into
  // every wait and a millisecond apart, for three times the wait: it still
  // ends on time.
  dns.AddSilence("flood.");
  platform::SteppedClock clock;
  platform::ScopedClock installed(clock);
  const long long start = clock.MonotonicMs();
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    // Bounded in real time too, so that a wait without a bound fails
    // rather than hangs.
    const platform::Clock& real = platform::Clock::System();
    const long long end = real.MonotonicMs() + 10000;
    while (!stop && dns.QueryCount() == 0 && real.MonotonicMs() < end) std::this_thread::yield();
    if (stop || dns.QueryCount() == 0) return;
    Bytes forged = FakeNameServer::ReplyStart(dns.Queries()[0], 0);
    forged[0] ^= 0xFF;
    const platform::Endpoint client = dns.LastSource();
    long long seen = 0;
    while (!stop && clock.MonotonicMs() - start < 3000 && real.MonotonicMs() < end) {
      if (clock.Waits() == seen) {
        std::this_thread::yield();
        continue;
      }
      seen = clock.Waits();
      clock.Advance(1);
      for (int i = 0; i < 4; ++i) dns.SendFromServer(forged, client);
    }
  });
  CResolver r;
  r.Timeout = 1;
  EXPECT_EQ(r.Resolve("flood."), -4);
  const long long took = clock.MonotonicMs() - start;
  stop = true;
  flood.join();
  // The flood may have moved the clock once more after the last wait.
  EXPECT_GE(took, 1000);
  EXPECT_LE(took, 1001);
  EXPECT_EQ(r.LastAttempt.outcome, Outcome::kNoAnswer);
}

TEST(ResolverRefused, PortWithNothingListeningEndsTheWaitAtOnce) {
  TempDir etc;
  etc.Write("resolv2", "domain provider.test\nnameserver 127.0.0.1\n");
  uint16_t port = ClosedPort();
  ASSERT_NE(port, 0);
  ResolverEnv env(etc.path(), port);
  CResolver r;
  long long start = platform::MonotonicMs();
  // The same result as a time-out, for the completed and the absolute name.
  EXPECT_EQ(r.Resolve("host"), -4);
  EXPECT_LT(platform::MonotonicMs() - start, 500 * TimeScale());
  EXPECT_EQ(r.LastAttempt.outcome, Outcome::kRefusedPort);
  EXPECT_EQ(r.LastAttempt.name, "host.");  // the absolute retry, as sent
}

TEST(ResolverConfigFile, WhatIsNotARegularFileIsRefusedAtOnce) {
  struct {
    const char* label;
    std::function<void(const std::string& path)> make;
  } cases[] = {
      {"FIFO without a writer",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
      {"link to a character device",
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir etc;
    c.make(etc.path() + "/resolv2");
    ResolverEnv env(etc.path(), 53);
    CResolver r;
    long long start = platform::MonotonicMs();
    EXPECT_EQ(r.GetDomain(), -2);
    EXPECT_LT(platform::MonotonicMs() - start, 500 * TimeScale());
    EXPECT_EQ(r.LastConfig.error, platform::kNotRegularFile);
    EXPECT_EQ(r.Resolve("host"), -3);  // no name server, nothing sent
  }
}

// ---------------------------------------------------------------------------
// A truncated UDP answer is asked again over TCP

struct TruncationCase {
  const char* label;
  /// What the TCP server writes back; nullptr-like empty: silence.
  std::function<Bytes(const Bytes&)> tcp;
  bool tcp_script;  // false: no TCP script, the connection closes at once
  int answers;      // AnswerCount expected; -1: the look-up fails
  Outcome outcome;  // of the question
  const char* why;  // the TCP failure named (kTruncated)
  int max_ms;       // bound of the whole look-up
};

TEST_F(ResolverFaults, TruncatedAnswerIsAskedAgainOverTcp) {
  ASSERT_TRUE(dns.tcp_listening());
  auto full = [](int n) {
    return
        [n](const Bytes& q) { return FakeNameServer::Framed(FakeNameServer::AddressReply(q, n)); };
  };
  const TruncationCase cases[] = {
      {"full answer", full(40), true, 40, Outcome::kAnswered, "", 500},
      {"answer in pieces",
       [](const Bytes& q) {
         // Length and message as one stream: the reader must gather it.
         return FakeNameServer::Framed(FakeNameServer::AddressReply(q, 3));
       },
       true, 3, Outcome::kAnswered, "", 500},
      // Larger than any datagram taken: the whole answer counts.
      {"70 addresses", full(70), true, 70, Outcome::kAnswered, "", 500},
      {"1000 addresses", full(1000), true, 1000, Outcome::kAnswered, "", 500},
      {"wrong ID",
       [](const Bytes& q) {
         Bytes m = FakeNameServer::AddressReply(q, 2);
         m[0] ^= 0xFF;
         return FakeNameServer::Framed(m);
       },
       true, -1, Outcome::kTruncated, "the answer was not for this query", 500},
      {"cut short",
       [](const Bytes& q) {
         Bytes m = FakeNameServer::Framed(FakeNameServer::AddressReply(q, 80));
         m.resize(m.size() - 1);
         return m;
       },
       true, -1, Outcome::kTruncated, "the connection was closed before the whole answer", 500},
      {"records past the end",
       [](const Bytes& q) {
         Bytes m = FakeNameServer::AddressReply(q, 80);
         m[7] = 81;  // ANCOUNT one more than there are
         return FakeNameServer::Framed(m);
       },
       true, -1, Outcome::kTruncated, "the answer could not be taken", 500},
      {"name error over TCP",
       [](const Bytes& q) {
         return FakeNameServer::Framed(FakeNameServer::ReplyStart(q, 0, 0, 0, 0x8183));
       },
       true, -1, Outcome::kNameError, "", 500},
      {"closed at once", nullptr, false, -1, Outcome::kTruncated,
       "the connection was closed before the whole answer", 500},
      {"silent", [](const Bytes&) { return Bytes(); }, true, -1, Outcome::kTruncated,
       "no answer within the wait", 1500},
  };
  for (const TruncationCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::string name = std::string("big") + std::to_string(&c - cases) + ".";
    // UDP: TC set, no records.
    dns.AddRaw(name, [](const Bytes& q) { return FakeNameServer::ReplyStart(q, 0, 0, 0, 0x8380); });
    if (c.tcp_script) dns.AddTcp(name, c.tcp);
    int tcp_before = dns.TcpQueryCount();
    // Where the server holds the connection silent, the clock steps; the
    // bound is in the clock's time.
    platform::SteppedClock clock;
    clock.FollowPeer([this] { return dns.Settled(); });
    platform::ScopedClock installed(clock);
    CResolver r;
    long long start = platform::MonotonicMs();
    // A truncated answer without an address is never taken for "no address".
    EXPECT_EQ(r.Resolve(name.c_str()), c.answers >= 0 ? 0 : -4);
    long long took = platform::MonotonicMs() - start;
    EXPECT_LT(took, c.max_ms);
    EXPECT_EQ(r.LastAttempt.outcome, c.outcome);
    EXPECT_EQ(r.LastVerdict, c.answers > 0                      ? CResolver::Verdict::kAddress
                             : c.outcome == Outcome::kNameError ? CResolver::Verdict::kNoAddress
                                                                : CResolver::Verdict::kUnanswered);
    EXPECT_EQ(r.AnswerCount, c.answers);
    EXPECT_EQ(r.OverTcp, c.answers >= 0);
    EXPECT_EQ(dns.TcpQueryCount(), tcp_before + 1);
    if (c.outcome == Outcome::kTruncated) {
      EXPECT_EQ(r.LastAttempt.tcp_failure.rfind(c.why, 0), 0u) << r.LastAttempt.tcp_failure;
      std::string server = "127.0.0.1:" + std::to_string(dns.port());
      EXPECT_EQ(AttemptLine(r.LastAttempt)
                    .rfind("tovra: the answer from " + server + " for " + name +
                               " was truncated, and TCP to " + server + " failed: " + c.why,
                           0),
                0u)
          << AttemptLine(r.LastAttempt);
    }
    if (c.answers > 0) {
      EXPECT_EQ(r.AddressCount(), c.answers);
      uint32_t last = 0;
      memcpy(&last, r.GetRR(1, c.answers - 1), 4);
      EXPECT_EQ(platform::FormatIPv4(last),
                "10.0." + std::to_string(c.answers / 256) + "." + std::to_string(c.answers % 256));
    }
  }
}

TEST_F(ResolverFaults, TruncatedAnswerWithAnAddressIsKeptWhenTcpFails) {
  dns.AddRaw("part.", [](const Bytes& q) { return FakeNameServer::AddressReply(q, 2, 0x8380); });
  CResolver r;
  ASSERT_EQ(r.Resolve("part."), 0);  // no TCP script: the connection closes at once
  EXPECT_EQ(r.AnswerCount, 2);
  EXPECT_FALSE(r.OverTcp);
  EXPECT_EQ(r.LastVerdict, CResolver::Verdict::kAddress);
}

TEST_F(ResolverFaults, DetectionSaysWhyForEveryFrontEnd) {
  // The service and the one-shot steps detect without the shell: the same
  // causes come back as text for their own log or standard error.
  DetectionResult none = Detect(DetectionRequest(), nullptr);
  EXPECT_EQ(none.method, nullptr);
  EXPECT_EQ(ForTerminal(none.causes),
            "tovra: 127.0.0.1:" + std::to_string(dns.port()) +
                " answered \"no such name\" for every family's test name "
                "(dasprotocol.provider.test, dasprotocol., tosauth.provider.test, "
                "tosauth., hpauth.provider.test, hpauth.): check the domain line of "
                "resolv2 and that this is the provider's name server\n");
  EXPECT_EQ(CurrentLookupObserver(), nullptr);  // nothing stays installed
  dns.AddAddress("tosauth", "127.0.0.1");
  DetectionResult toshiba = Detect(DetectionRequest(), nullptr);
  ASSERT_NE(toshiba.method, nullptr);
  EXPECT_STREQ(toshiba.found->name, "Toshiba");
  EXPECT_EQ(ForTerminal(toshiba.causes), "");
}

// ---------------------------------------------------------------------------
// Through the binary: detection under the same faults

struct DetectionFault {
  const char* label;
  void (*setup)(FakeNameServer& dns);
  const char* out;  // standard output, exactly
  int status;
  int min_ms, max_ms;   // the run's wall time
  const char* err;      // a line expected on stderr (or nullptr)
  const char* timeout;  // TOVRA_DNS_TIMEOUT (or nullptr)
};

// Shown by the label in a failure, not as bytes.
void PrintTo(const DetectionFault& fault, std::ostream* out) { *out << fault.label; }

const char kDigitalFound[] = "This is a Digital system\nCommand was x\n";
const char kToshibaFound[] = "This is a Toshiba system\nCommand was x\n";
const char kNoneFound[] = "No authentication method detected\n";

const DetectionFault kDetectionFaults[] = {
    // A wildcard server answers every family's name: a lost first copy
    // must not move detection on to the next family.
    {"first copy of every query dropped",
     [](FakeNameServer& d) {
       d.AnswerEveryName("127.0.0.1");
       d.DropFirstCopies();
     },
     kDigitalFound, 0, 300, 1000, nullptr, nullptr},
    {"answers 1.5 s late, TOVRA_DNS_TIMEOUT=3",
     [](FakeNameServer& d) {
       d.AddAddress("dasprotocol", "127.0.0.1");
       d.DelayReplies(1500);
     },
     kDigitalFound, 0, 1400, 3000, nullptr, "3"},
    // Digital's name completed goes unanswered within the second; the name
    // as given went out ahead once a copy went unanswered, and its answer
    // comes within its own second.
    {"answers 1.5 s late, default wait",
     [](FakeNameServer& d) {
       d.AddAddress("dasprotocol", "127.0.0.1");
       d.AddAddress("tosauth", "127.0.0.1");
       d.DelayReplies(1500);
     },
     kDigitalFound, 0, 1700, 3000, nullptr, nullptr},
    // Every answer later than the shell's wait: no family is taken.
    {"answers 2.5 s late, default wait",
     [](FakeNameServer& d) {
       d.AddAddress("dasprotocol", "127.0.0.1");
       d.AddAddress("tosauth", "127.0.0.1");
       d.DelayReplies(2500);
     },
     kNoneFound, 255, 1900, 3000, "for dasprotocol.provider.test, dasprotocol.", nullptr},
    {"every copy of Digital's name lost, Toshiba answers",
     [](FakeNameServer& d) {
       d.AddSilence("dasprotocol");
       d.AddAddress("tosauth", "127.0.0.1");
     },
     kNoneFound, 255, 1900, 3000,
     "tovra: no family is taken: without an answer for dasprotocol.provider.test it is not "
     "known whether this is a Digital system\n",
     nullptr},
    {"server failure for Digital's name, Toshiba answers",
     [](FakeNameServer& d) {
       d.AddRaw("dasprotocol",
                [](const Bytes& q) { return FakeNameServer::ReplyStart(q, 0, 0, 0, 0x8182); });
       d.AddAddress("tosauth", "127.0.0.1");
     },
     kNoneFound, 255, 0, 1000, "could not answer for dasprotocol.provider.test (server failure)",
     nullptr},
    // Only the name's own address counts: an alias leading nowhere is a "no".
    {"dangling CNAME for Digital's name, Toshiba answers",
     [](FakeNameServer& d) {
       d.AddRaw("dasprotocol", [](const Bytes& q) {
         Bytes b = FakeNameServer::ReplyStart(q, 1);
         // CNAME to gone.provider.test: "gone" and a pointer to "provider".
         for (int x : {0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x07, 0x04,
                       0x67, 0x6F, 0x6E, 0x65, 0xC0, 12 + 12}) {
           b.push_back(static_cast<uint8_t>(x));
         }
         return b;
       });
       d.AddAddress("tosauth", "127.0.0.1");
     },
     kToshibaFound, 0, 0, 1000, nullptr, nullptr},
    {"TC without records, then the answer over TCP",
     [](FakeNameServer& d) {
       d.AddRaw("dasprotocol",
                [](const Bytes& q) { return FakeNameServer::ReplyStart(q, 0, 0, 0, 0x8380); });
       d.AddTcp("dasprotocol", [](const Bytes& q) {
         return FakeNameServer::Framed(FakeNameServer::AddressReply(q, 40));
       });
     },
     kDigitalFound, 0, 0, 1000, nullptr, nullptr},
    // The truncated answer held no address: whether Digital is there is
    // not known, so no family is taken (not Toshiba).
    {"TC, then a TCP server that never answers",
     [](FakeNameServer& d) {
       d.AddRaw("dasprotocol",
                [](const Bytes& q) { return FakeNameServer::ReplyStart(q, 0, 0, 0, 0x8380); });
       d.AddTcp("dasprotocol", [](const Bytes&) { return Bytes(); });
       d.AddAddress("tosauth", "127.0.0.1");
     },
     kNoneFound, 255, 900, 2500, "was truncated, and TCP to 127.0.0.1:", nullptr},
    {"TC with 40 addresses to come, TCP closed at once",
     [](FakeNameServer& d) {
       d.AddRaw("dasprotocol", [](const Bytes& q) {
         Bytes b = FakeNameServer::ReplyStart(q, 0, 0, 0, 0x8380);
         return b;
       });
       d.AddAddress("tosauth", "127.0.0.1");
     },
     kNoneFound, 255, 0, 1000, "failed: the connection was closed before the whole answer\n",
     nullptr},
    {"TC with some addresses, TCP closed at once",
     [](FakeNameServer& d) {
       d.AddRaw("dasprotocol",
                [](const Bytes& q) { return FakeNameServer::AddressReply(q, 20, 0x8380); });
       d.AddAddress("tosauth", "127.0.0.1");
     },
     kDigitalFound, 0, 0, 1000, nullptr, nullptr},
};

/// One run of the binary per fault: each case is a test of its own, so that
/// the parallel suite runs them side by side.
class DetectionUnderFaultsE2E : public ::testing::TestWithParam<DetectionFault> {};

TEST_P(DetectionUnderFaultsE2E, LossDelayAndTruncation) {
  const DetectionFault& c = GetParam();
  FakeNameServer dns;
  c.setup(dns);
  TempDir etc;
  ProcessOptions o;
  o.env = dns.Env(etc);
  if (c.timeout != nullptr) o.env["TOVRA_DNS_TIMEOUT"] = c.timeout;
  o.args = {"x"};
  long long start = platform::MonotonicMs();
  ProcessResult r = RunProcess(o);
  long long took = platform::MonotonicMs() - start;
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.exit_status, c.status);
  EXPECT_GE(took, c.min_ms);
  // Under a wrapper (valgrind) the start alone takes longer.
  EXPECT_LT(took, c.max_ms + (TimeScale() - 1) * 4000);
  if (c.err != nullptr) {
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

std::string FaultName(const ::testing::TestParamInfo<DetectionFault>& info) {
  std::string name;
  for (const char* p = info.param.label; *p; ++p) {
    if (isalnum(static_cast<unsigned char>(*p))) name += *p;
    else if (!name.empty() && name.back() != '_') name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

INSTANTIATE_TEST_SUITE_P(Faults, DetectionUnderFaultsE2E, ::testing::ValuesIn(kDetectionFaults),
                         FaultName);

TEST(DetectionFaultsE2E, RefusedPortFailsInUnderASecond) {
  TempDir etc;
  etc.Write("resolv2", "domain provider.test\nnameserver 127.0.0.1\n");
  uint16_t port = ClosedPort();
  ProcessOptions o;
  o.env = {{"ETC", etc.path()}, {"TOVRA_DNS_PORT", std::to_string(port)}};
  o.args = {"x"};
  long long start = platform::MonotonicMs();
  ProcessResult r = RunProcess(o);
  long long took = platform::MonotonicMs() - start;
  EXPECT_EQ(r.out, "No authentication method detected\n");
  EXPECT_EQ(r.exit_status, 255);
  EXPECT_LT(took, 1000 * TimeScale());
  EXPECT_EQ(r.err, "tovra: 127.0.0.1:" + std::to_string(port) +
                       " refused every query: nothing listens there; check the nameserver line "
                       "of resolv2 and TOVRA_DNS_PORT\n");
}

TEST(DetectionFaultsE2E, DnsTimeoutValuesOutsideTheRangeWarnAndKeepOneSecond) {
  FakeNameServer dns;
  dns.AddAddress("dasprotocol", "127.0.0.1");
  const struct {
    const char* value;
    bool warns;
  } cases[] = {{"1", false},  {"30", false}, {"0", true},  {"31", true},
               {"1.5", true}, {"abc", true}, {"-2", true}, {" 3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir etc;
    ProcessOptions o;
    o.env = dns.Env(etc);
    o.env["TOVRA_DNS_TIMEOUT"] = c.value;
    o.args = {"x"};
    ProcessResult r = RunProcess(o);
    EXPECT_EQ(r.out, "This is a Digital system\nCommand was x\n");
    std::string warning = std::string("tovra: TOVRA_DNS_TIMEOUT=\"") + c.value +
                          "\" is not whole seconds from 1 to 30; using 1\n";
    EXPECT_EQ(r.err, c.warns ? warning : "");
  }
}

}  // namespace
