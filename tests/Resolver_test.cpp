// The stub resolver: configuration parsing, the response walk and its
// hostile inputs, and look-ups against the fake name server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "auth/CResolver.h"
#include "auth/LookupReport.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "tests/FakeNameServer.h"
#include "tests/SimProcess.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Ip(const char* text) {
  uint32_t a = 0;
  EXPECT_TRUE(platform::ParseIPv4(text, &a)) << text;
  return a;
}

// ---------------------------------------------------------------------------
// Configuration

struct ConfigCase {
  const char* line1;
  const char* line2;
  int result;
  const char* domain;  // expected Domain
  const char* server;  // expected ServerAddress, nullptr: all ones
};

TEST(ResolverConfig, ParsesTheTwoLines) {
  std::string long_domain(511, 'd');
  std::string too_long = "domain " + std::string(512, 'd') + "\n";
  std::string fits = "domain " + long_domain + "\n";
  const ConfigCase cases[] = {
      {"domain provider.test\n", "nameserver 127.0.0.1\n", 0, "provider.test", "127.0.0.1"},
      {"domainprovider.test\n", "nameserver127.0.0.9\n", 0, "provider.test", "127.0.0.9"},
      {" \tdomain \t provider.test \t\r\n", "\tnameserver  10.1.2.3  extra\r\n", 0, "provider.test",
       "10.1.2.3"},
      {"domain a b\n", "nameserver 127.0.0.1", 0, "a b", "127.0.0.1"},  // inner blanks stay
      {"domain\n", "nameserver 127.0.0.1\n", 0, "", "127.0.0.1"},  // a value of only a line end
      {"domain x\n", "nameserver not-an-address\n", 0, "x", nullptr},
      {"domain x\n", "nameserver 127.0.0.1.5\n", 0, "x", nullptr},
      {"domain x\n", "nameserver\n", 0, "x", nullptr},
      {"# provider\n", "domain x\n", -4, "", nullptr},            // a comment first
      {"nameserver 127.0.0.1\n", "domain x\n", -4, "", nullptr},  // the other order
      {"\n", "nameserver 127.0.0.1\n", -4, "", nullptr},
      {"Domain x\n", "nameserver 127.0.0.1\n", -4, "", nullptr},  // keywords are case-sensitive
      {"domain x\n", "# nameserver\n", -4, "x", nullptr},
      {"domain", "nameserver 127.0.0.1\n", -5, "", nullptr},  // the line ends at the keyword
      {"domain  ", "nameserver 127.0.0.1\n", -5, "", nullptr},
      {"domain x\n", "nameserver \t", -5, "x", nullptr},
      {fits.c_str(), "nameserver 127.0.0.1\n", 0, long_domain.c_str(), "127.0.0.1"},
      {too_long.c_str(), "nameserver 127.0.0.1\n", -4, "", nullptr},  // refused, not cut
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(std::string(c.line1).substr(0, 40) + " | " + c.line2);
    CResolver r;
    EXPECT_EQ(r.ParseConfig(c.line1, c.line2), c.result);
    EXPECT_STREQ(r.Domain, c.domain);
    EXPECT_EQ(r.ServerAddress, c.server ? Ip(c.server) : 0xFFFFFFFFu);
  }
}

TEST(ResolverConfig, ReadsResolv2FromEtc) {
  TempDir etc;
  std::string long_line = "domain x" + std::string(1100, ' ') + "\n";
  struct FileCase {
    const char* label;
    bool write;
    std::string content;
    int result;
  } cases[] = {
      {"no file", false, "", -2},
      {"one line", true, "domain x\n", -3},
      {"empty", true, "", -3},
      {"usable", true, "domain x\r\nnameserver 127.0.0.1\r\n# more\n", 0},
      // A line longer than the buffer is split: its rest is the second line.
      {"long first line", true, long_line + "nameserver 127.0.0.1\n", -4},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (c.write) dir.Write("resolv2", c.content);
    ResolverEnv env(dir.path(), 53);
    CResolver r;
    EXPECT_EQ(r.GetDomain(), c.result);
  }
  unsetenv("ETC");
  CResolver r;
  EXPECT_EQ(r.GetDomain(), -1);
}

TEST(ResolverConfig, DestinationPortFromEnvironment) {
  struct {
    const char* value;
    uint16_t port;
  } cases[] = {{nullptr, 53}, {"", 53},      {"5353", 5353}, {"1", 1},    {"65535", 65535},
               {"0", 53},     {"65536", 53}, {"-5", 53},     {"53x", 53}, {" 99", 53}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) setenv("TOVRA_DNS_PORT", c.value, 1);
    else unsetenv("TOVRA_DNS_PORT");
    CResolver r;
    EXPECT_EQ(r.ServerPort, c.port);
  }
  unsetenv("TOVRA_DNS_PORT");
}

// ---------------------------------------------------------------------------
// The query

TEST(ResolverQuery, LayoutAndRefusedNames) {
  CResolver r;
  ASSERT_EQ(r.BuildQuery("a.bc"), 0);
  const Bytes expected = {
      r.Query[0], r.Query[1],       // ID: random
      0x01,       0x00,             // flags: standard query, recursion desired
      0x00,       0x01,             // 1 question
      0x00,       0x00,             // 0 answers
      0x00,       0x00,             // 0 authority
      0x00,       0x00,             // 0 additional
      0x01,       'a',              // label "a"
      0x02,       'b',        'c',  // label "bc"
      0x00,                         // root
      0x00,       0x01,             // QTYPE A
      0x00,       0x01,             // QCLASS IN
  };
  ASSERT_EQ(r.QueryLength, 22);
  EXPECT_EQ(Bytes(r.Message, r.Message + 22), expected);
  EXPECT_EQ(Bytes(r.Query, r.Query + 22), expected);
  // A final dot gives the same bytes.
  ASSERT_EQ(r.BuildQuery("a.bc."), 0);
  EXPECT_EQ(Bytes(r.Message + 2, r.Message + 22), Bytes(expected.begin() + 2, expected.end()));

  std::string label63(63, 'x');
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'x');
  EXPECT_EQ(r.BuildQuery(label63.c_str()), 0);
  EXPECT_EQ(r.BuildQuery(name253.c_str()), 0);
  EXPECT_EQ(r.QueryLength, 12 + 255 + 4);
  const std::string refused[] = {"",           "a..bc", ".a", "a..", "..", std::string(64, 'x'),
                                 name253 + "x"};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(r.BuildQuery(name.c_str()), -1);
  }
  EXPECT_EQ(r.BuildQuery(nullptr), -1);
}

TEST(ResolverQuery, FreshUnpredictableIds) {
  CResolver r;
  std::vector<int> ids;
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(r.BuildQuery("a.bc"), 0);
    ids.push_back((r.Query[0] << 8) | r.Query[1]);
  }
  std::sort(ids.begin(), ids.end());
  // 64 draws from 65536 values: more than a handful of repeats means no randomness.
  EXPECT_GT(std::unique(ids.begin(), ids.end()) - ids.begin(), 56);
}

TEST(ResolverQuery, SendRefusals) {
  // Nothing ever answers here.
  platform::SteppedClock clock;
  clock.PeerSilent();
  platform::ScopedClock installed(clock);
  CResolver r;
  EXPECT_EQ(r.SendQuery("a.bc"), -1);  // no socket
  ASSERT_EQ(r.Initialize(), 0);
  EXPECT_EQ(r.SendQuery("a.bc"), -1);  // no name server
  r.ServerAddress = platform::LoopbackAddress();
  EXPECT_EQ(r.SendQuery("a..bc"), -1);  // refused before sending
  // A receive never blocks past the wait, even when poll announced a datagram
  // that the kernel then drops.
  EXPECT_NE(fcntl(r.Socket.Fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(r.RecieveResponse(), -3);
  CResolver none;
  EXPECT_EQ(none.RecieveResponse(), -1);
  EXPECT_EQ(none.Resolve(nullptr), -1);
}

// ---------------------------------------------------------------------------
// Responses laid into Message after the query for "a.bc" (question at 12,
// QueryLength 22).

/// Builds the query for "a.bc", copies the response in with the query's ID
/// (bytes 0 and 1 of every table are that placeholder) and processes it.
int Process(CResolver& r, Bytes response) {
  EXPECT_EQ(r.BuildQuery("a.bc"), 0);
  if (response.size() >= 2) {
    response[0] = r.Query[0];
    response[1] = r.Query[1];
  }
  size_t n = std::min(response.size(), static_cast<size_t>(CResolver::kMessageSize));
  memcpy(r.Message, response.data(), n);
  r.ResponseLength = static_cast<int>(n);
  return r.ProcessResponse();
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Head(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  return {0x00,
          0x00,  // ID (replaced by the query's)
          static_cast<uint8_t>(flags >> 8),
          static_cast<uint8_t>(flags),
          static_cast<uint8_t>(qd >> 8),
          static_cast<uint8_t>(qd),
          static_cast<uint8_t>(an >> 8),
          static_cast<uint8_t>(an),
          static_cast<uint8_t>(ns >> 8),
          static_cast<uint8_t>(ns),
          static_cast<uint8_t>(ar >> 8),
          static_cast<uint8_t>(ar)};
}

const Bytes kQuestion = {
    0x01, 'a',        // label "a"      (offset 12)
    0x02, 'b',  'c',  // label "bc"
    0x00,             // root
    0x00, 0x01,       // QTYPE A
    0x00, 0x01,       // QCLASS IN
};

const Bytes kAnswerA = {
    0xC0, 0x0C,              // owner: pointer to the question's name (offset 22)
    0x00, 0x01,              // TYPE A
    0x00, 0x01,              // CLASS IN
    0x00, 0x00, 0x0E, 0x10,  // TTL 3600
    0x00, 0x04,              // RDLENGTH 4
    0x7F, 0x00, 0x00, 0x01,  // 127.0.0.1
};

Bytes Ok() { return Cat({Head(0x8180, 1, 1, 0, 0), kQuestion, kAnswerA}); }

struct HostileCase {
  const char* label;
  Bytes response;
  int result;
};

// Two names may enter one run of labels at different places; a pointer in
// the run must lead before where each of them entered it. The first name
// (entering late) is good, the second (entering early) is not, though it
// ends on labels the first already followed: the response is refused.
TEST(ResolverResponse, ANameEnteringARunEarlierIsHeldToItsOwnStart) {
  const Bytes txt = {
      0xC0, 0x0C,              // owner: the question's name      (offset 22)
      0x00, 0x10,              // TYPE TXT (its data is no name to the parser)
      0x00, 0x01,              // CLASS IN
      0x00, 0x00, 0x0E, 0x10,  // TTL 3600
      0x00, 0x06,              // RDLENGTH 6
      0x01, 0x00,              // offset 34: a label of one octet, 0x00
      0x01, 'b',               // offset 36: label "b"
      0xC0, 0x23,              // offset 38: pointer to 35 (the 0x00: the root)
  };
  auto a_record = [](uint8_t owner) {
    return Bytes{0xC0, owner,  // owner: a pointer into the TXT's data
                 0x00, 0x01,  0x00, 0x01, 0x00, 0x00, 0x0E,
                 0x10, 0x00,  0x04, 0x7F, 0x00, 0x00, 0x01};
  };
  // From 36 the pointer at 38 leads before 36: "b". From 34 it leads to 35,
  // inside the run begun at 34: refused, as reading the name says.
  CResolver r;
  EXPECT_EQ(Process(r, Cat({Head(0x8180, 1, 3, 0, 0), kQuestion, txt, a_record(36), a_record(34)})),
            -2);
  CResolver good;
  ASSERT_EQ(Process(good, Cat({Head(0x8180, 1, 2, 0, 0), kQuestion, txt, a_record(36)})), 0);
  for (size_t i = 0; i < good.Records.size(); ++i) {
    EXPECT_GT(good.GetNameSpace(good.Message + good.Records[i]), 0);
  }
}

TEST(ResolverResponse, HostileResponsesAreRejectedWhole) {
  Bytes ok = Ok();
  std::string big_label(63, 'x');
  Bytes long_owner;  // four labels of 63: 257 octets with the root
  for (int i = 0; i < 4; ++i) {
    long_owner.push_back(63);
    long_owner.insert(long_owner.end(), big_label.begin(), big_label.end());
  }
  long_owner.push_back(0);

  const HostileCase cases[] = {
      {"truncated header", Bytes(ok.begin(), ok.begin() + 11), -2},
      {"header only", Head(0x8180, 1, 0, 0, 0), -2},
      {"question cut", Bytes(ok.begin(), ok.begin() + 20), -2},
      {"QR clear", Cat({Head(0x0180, 1, 1, 0, 0), kQuestion, kAnswerA}), -2},
      {"no question", Cat({Head(0x8180, 0, 1, 0, 0), kQuestion, kAnswerA}), -2},
      {"two questions", Cat({Head(0x8180, 2, 1, 0, 0), kQuestion, kAnswerA}), -2},
      {"another question",
       Cat({Head(0x8180, 1, 1, 0, 0),
            {0x01, 'a', 0x02, 'b', 'd', 0x00, 0x00, 0x01, 0x00, 0x01},  // a.bd
            kAnswerA}),
       -2},
      {"another QTYPE",
       Cat({Head(0x8180, 1, 1, 0, 0),
            {0x01, 'a', 0x02, 'b', 'c', 0x00, 0x00, 0x1C, 0x00, 0x01},  // AAAA
            kAnswerA}),
       -2},
      {"rcode 1", Cat({Head(0x8181, 1, 0, 0, 0), kQuestion}), -2},
      {"rcode 2", Cat({Head(0x8182, 1, 0, 0, 0), kQuestion}), -2},
      {"rcode 3", Cat({Head(0x8183, 1, 0, 0, 0), kQuestion}), -2},
      {"rcode 5", Cat({Head(0x8185, 1, 0, 0, 0), kQuestion}), -2},
      {"more answers than records", Cat({Head(0x8180, 1, 2, 0, 0), kQuestion, kAnswerA}), -2},
      {"65535 answers", Cat({Head(0x8180, 1, 0xFFFF, 0, 0), kQuestion, kAnswerA}), -2},
      {"65535 additional", Cat({Head(0x8180, 1, 1, 0, 0xFFFF), kQuestion, kAnswerA}), -2},
      {"RDLENGTH past the end",
       Cat({Head(0x8180, 1, 1, 0, 0),
            kQuestion,
            {0xC0, 0x0C,              // owner
             0x00, 0x01, 0x00, 0x01,  // A IN
             0x00, 0x00, 0x0E, 0x10,  // TTL
             0x00, 0x05,              // RDLENGTH 5, but 4 bytes follow
             0x7F, 0x00, 0x00, 0x01}}),
       -2},
      {"RDLENGTH 65535",
       Cat({Head(0x8180, 1, 1, 0, 0),
            kQuestion,
            {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0xFF,
             0xFF,  // RDLENGTH 65535
             0x7F}}),
       -2},
      {"fixed fields cut",
       Cat({Head(0x8180, 1, 1, 0, 0),
            kQuestion,
            {0xC0, 0x0C,              // owner
             0x00, 0x01, 0x00, 0x01,  // A IN
             0x00, 0x00}}),           // TTL cut
       -2},
      {"pointer cut", Cat({Head(0x8180, 1, 1, 0, 0), kQuestion, {0xC0}}), -2},
      {"owner runs off the end", Cat({Head(0x8180, 1, 1, 0, 0), kQuestion, {0x05, 'a', 'b'}}), -2},
      {"pointer to itself",
       Cat({Head(0x8180, 1, 1, 0, 0),
            kQuestion,
            {0xC0, 0x16,  // owner at 22: pointer to 22
             0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x04, 0x7F, 0x00, 0x00, 0x01}}),
       -2},
      {"forward pointer",
       Cat({Head(0x8180, 1, 1, 0, 0),
            kQuestion,
            {0xC0, 0x30,  // owner at 22: pointer to 48, behind it
             0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x04, 0x7F, 0x00,
             0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}),
       -2},
      {"loop through an earlier label",
       Cat({Head(0x8180, 1, 1, 0, 0),
            kQuestion,
            {0x03, 'x',  'y',  'z',  // owner at 22: label "xyz"
             0xC0, 0x16,             // then a pointer back to 22: a loop
             0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x04, 0x7F, 0x00, 0x00, 0x01}}),
       -2},
      {"pointer beyond the message",
       Cat({Head(0x8180, 1, 1, 0, 0),
            kQuestion,
            {0xFF, 0xFF,  // pointer to 16383
             0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x04, 0x7F, 0x00, 0x00, 0x01}}),
       -2},
      {"label type 0x40",
       Cat({Head(0x8180, 1, 1, 0, 0),
            kQuestion,
            {0x41, 0x0C,  // extended label type
             0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x04, 0x7F, 0x00, 0x00, 0x01}}),
       -2},
      {"label type 0x80",
       Cat({Head(0x8180, 1, 1, 0, 0),
            kQuestion,
            {0x81, 0x0C,  // reserved label type
             0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x04, 0x7F, 0x00, 0x00, 0x01}}),
       -2},
      {"owner of 257 octets",
       Cat({Head(0x8180, 1, 1, 0, 0),
            kQuestion,
            long_owner,
            {0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x04, 0x7F, 0x00, 0x00, 0x01}}),
       -2},
      {"accepted", ok, 0},
      {"rcode 4 accepted", Cat({Head(0x8184, 1, 0, 0, 0), kQuestion}), 0},
      {"trailing bytes ignored", Cat({ok, {0xDE, 0xAD}}), 0},
      {"question echoed in capitals",
       Cat({Head(0x8180, 1, 1, 0, 0),
            {0x01, 'A', 0x02, 'B', 'c', 0x00, 0x00, 0x01, 0x00, 0x01},
            kAnswerA}),
       0},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.label);
    CResolver r;
    EXPECT_EQ(Process(r, c.response), c.result);
    if (c.result != 0) {
      EXPECT_EQ(r.QueryLength, 0);
      EXPECT_EQ(r.AnswerCount, -1);
      EXPECT_EQ(r.GetPosition(1, 0), -1);
    }
  }
  // A different ID is not our answer.
  CResolver r;
  ASSERT_EQ(r.BuildQuery("a.bc"), 0);
  Bytes other = ok;
  other[0] = static_cast<uint8_t>(r.Query[0] ^ 0x5A);
  other[1] = r.Query[1];
  memcpy(r.Message, other.data(), other.size());
  r.ResponseLength = static_cast<int>(other.size());
  EXPECT_EQ(r.ProcessResponse(), -2);
  // Nothing processed without a query or a response.
  CResolver fresh;
  EXPECT_EQ(fresh.ProcessResponse(), -1);
}

TEST(ResolverResponse, PointerJumpLimit) {
  // Layout: the first answer is a record of TYPE 16 whose RDATA holds the
  // name "z" and a chain of backward pointers; the second answer's owner is
  // a pointer to the last link.
  for (int jumps : {127, 128, 129}) {
    SCOPED_TRACE(jumps);
    Bytes rdata = {0x01, 'z', 0x00};  // "z" at offset 22 + 12 = 34
    const int z = 34;
    int link = z + 3;
    for (int i = 1; i < jumps; ++i) {  // links 1..jumps-1; the owner is one more jump
      int target = i == 1 ? z : link - 2;
      rdata.push_back(static_cast<uint8_t>(0xC0 | (target >> 8)));
      rdata.push_back(static_cast<uint8_t>(target & 0xFF));
      link += 2;
    }
    int last = jumps == 1 ? z : link - 2;
    Bytes b =
        Cat({Head(0x8180, 1, 2, 0, 0),
             kQuestion,
             {0xC0, 0x0C,              // owner: the question's name (offset 22)
              0x00, 0x10, 0x00, 0x01,  // TYPE 16 (TXT), IN
              0x00, 0x00, 0x00, 0x00,  // TTL
              static_cast<uint8_t>(rdata.size() >> 8), static_cast<uint8_t>(rdata.size())},
             rdata,
             {static_cast<uint8_t>(0xC0 | (last >> 8)), static_cast<uint8_t>(last & 0xFF), 0x00,
              0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 0x7F, 0x00, 0x00, 0x02}});
    CResolver r;
    int result = Process(r, b);
    if (jumps <= 128) {
      ASSERT_EQ(result, 0);
      char name[256];
      EXPECT_EQ(r.GetName(1, 1, name, sizeof name), 2);
      EXPECT_STREQ(name, "z");
    } else {
      EXPECT_EQ(result, -2);
    }
  }
}

TEST(ResolverResponse, NameLimitOf255Octets) {
  // Labels 63+63+63+61 and the root: 255 octets on the wire, accepted; one
  // more octet, spread across a pointer, is refused.
  for (int last : {61, 62}) {
    SCOPED_TRACE(last);
    Bytes tail;  // "x{last}" then root, at offset 34 (RDATA of the first answer)
    tail.push_back(static_cast<uint8_t>(last));
    tail.insert(tail.end(), static_cast<size_t>(last), 'x');
    tail.push_back(0);
    Bytes owner;
    for (int i = 0; i < 3; ++i) {
      owner.push_back(63);
      owner.insert(owner.end(), 63, 'y');
    }
    owner.push_back(0xC0);
    owner.push_back(34);  // pointer to the tail
    Bytes b =
        Cat({Head(0x8180, 1, 2, 0, 0),
             kQuestion,
             {0xC0, 0x0C, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
              static_cast<uint8_t>(tail.size())},
             tail,
             owner,
             {0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 0x7F, 0x00, 0x00, 0x03}});
    CResolver r;
    int result = Process(r, b);
    if (last == 61) {
      ASSERT_EQ(result, 0);
      char name[256];
      EXPECT_EQ(r.GetName(1, 1, name, sizeof name), 3 * 64 + 2);
      EXPECT_EQ(strlen(name), 253u);
    } else {
      EXPECT_EQ(result, -2);
    }
  }
}

TEST(ResolverResponse, OwnerNamesThroughPointers) {
  CResolver r;
  ASSERT_EQ(Process(r, Cat({Head(0x8180, 1, 2, 0, 0),
                            kQuestion,
                            kAnswerA,
                            {0x03, 'w',  'w',  'w',  // owner: "www" then a pointer
                             0xC0, 0x0C,             // to the question's name
                             0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00,
                             0x3C, 0x00, 0x04, 0x0A, 0x00, 0x00, 0x02}})),
            0);
  char name[256];
  EXPECT_EQ(r.GetName(1, 0, name, sizeof name), 2);
  EXPECT_STREQ(name, "a.bc");
  EXPECT_EQ(r.GetName(1, 1, name, sizeof name), 6);
  EXPECT_STREQ(name, "www.a.bc");
  EXPECT_EQ(r.GetNameSpace(r.Message + 12), 6);
  EXPECT_EQ(r.ExtractName(name, sizeof name, r.Message + 12), 6);
  EXPECT_STREQ(name, "a.bc");
  EXPECT_EQ(r.GetNameSpace(nullptr), -1);
  // Buffers: below 4 bytes refused; a name that does not fit is refused whole.
  EXPECT_EQ(r.GetName(1, 0, name, 3), -1);
  EXPECT_EQ(r.GetName(1, 0, nullptr, 256), -1);
  strcpy(name, "junk");
  EXPECT_EQ(r.GetName(1, 0, name, 4), -1);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(r.GetName(1, 0, name, 5), 2);
  EXPECT_STREQ(name, "a.bc");
}

TEST(ResolverResponse, OnlyTopBitsElevenMakeAPointer) {
  // 0xC0 begins a pointer; 0x40 and 0x80 are label types we do not know, and
  // a response that uses one is refused whole, even where a pointer would fit.
  struct Case {
    uint8_t first;
    int result;
  } cases[] = {{0xC0, 0}, {0x40, -2}, {0x80, -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.first));
    CResolver r;
    ASSERT_EQ(Process(r, Cat({Head(0x8180, 1, 1, 0, 0),
                              kQuestion,
                              {c.first, 0x0C,           // owner: 0x0C names the question
                               0x00, 0x01, 0x00, 0x01,  // A IN
                               0x00, 0x00, 0x00, 0x3C,  // TTL 60
                               0x00, 0x04,              // RDLENGTH 4
                               0x0A, 0x00, 0x00, 0x01}})),
              c.result);
    if (c.result != 0) continue;
    char name[256];
    EXPECT_EQ(r.GetName(1, 0, name, sizeof name), 2);
    EXPECT_STREQ(name, "a.bc");
  }
}

TEST(ResolverResponse, ControlBytesInNamesAreEscaped) {
  CResolver r;
  ASSERT_EQ(Process(r, Cat({Head(0x8180, 1, 1, 0, 0),
                            kQuestion,
                            {0x06, 0x1B, '[',  '2',  'J',  '.',  0x7F,  // ESC [ 2 J . DEL
                             0xC0, 0x0C,                                // then a.bc
                             0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00,
                             0x3C, 0x00, 0x04, 0x7F, 0x00, 0x00, 0x01}})),
            0);
  char name[256];
  EXPECT_EQ(r.GetName(1, 0, name, sizeof name), 9);
  EXPECT_STREQ(name, "\\027[2J\\046\\127.a.bc");
  for (const char* p = name; *p; ++p) {
    EXPECT_GE(static_cast<unsigned char>(*p), 0x20);
    EXPECT_LT(static_cast<unsigned char>(*p), 0x7F);
  }
}

TEST(ResolverResponse, SectionsIndexesAndFields) {
  CResolver r;
  EXPECT_EQ(r.GetPosition(1, 0), -1);  // before any response
  EXPECT_EQ(r.GetPosition(0, 0), -1);
  EXPECT_EQ(r.GetType(1, 0), -2);
  ASSERT_EQ(Process(r, Cat({Head(0x8180, 1, 1, 1, 1),
                            kQuestion,
                            kAnswerA,
                            {0xC0, 0x0C,              // authority: a.bc
                             0x00, 0x02, 0x00, 0x01,  // NS IN
                             0x00, 0x00, 0x00, 0x3C,  // TTL 60
                             0x00, 0x02,              // RDLENGTH 2
                             0xC0, 0x0C},             // a.bc
                            {0x00,                    // additional: the root
                             0x00, 0x01, 0x00, 0x03,  // A, CLASS 3
                             0xFF, 0xFF, 0xFF, 0xFE,  // TTL 4294967294
                             0x00, 0x04,              // RDLENGTH 4
                             0x00, 0x00, 0x00, 0x00}})),
            0);
  EXPECT_EQ(r.AnswerCount, 1);
  EXPECT_EQ(r.AuthorityCount, 1);
  EXPECT_EQ(r.AdditionalCount, 1);
  EXPECT_EQ(r.Records, (std::vector<int>{22, 38, 52}));
  EXPECT_EQ(r.GetPosition(1, 0), 0);
  EXPECT_EQ(r.GetPosition(2, 0), 1);
  EXPECT_EQ(r.GetPosition(3, 0), 2);
  EXPECT_EQ(r.GetPosition(1, 1), -2);
  EXPECT_EQ(r.GetPosition(1, -1), -2);
  EXPECT_EQ(r.GetPosition(0, 0), -3);
  EXPECT_EQ(r.GetPosition(4, 0), -3);
  EXPECT_EQ(r.GetType(1, 0), 1);
  EXPECT_EQ(r.GetClass(1, 0), 1);
  EXPECT_EQ(r.GetTTL(1, 0), 3600);
  EXPECT_EQ(r.GetRRLength(1, 0), 4);
  EXPECT_EQ(r.GetRR(1, 0), r.Message + 22 + 12);
  EXPECT_EQ(r.GetType(2, 0), 2);
  EXPECT_EQ(r.GetTTL(2, 0), 60);
  EXPECT_EQ(r.GetType(3, 0), 1);
  EXPECT_EQ(r.GetClass(3, 0), 3);
  EXPECT_EQ(r.GetTTL(3, 0), -2);  // 4294967294 reads as the failure result
  char name[256];
  EXPECT_EQ(r.GetName(3, 0, name, sizeof name), 1);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(r.GetType(1, r.AnswerCount), -2);
  EXPECT_EQ(r.GetRR(1, r.AnswerCount), nullptr);
  EXPECT_EQ(r.GetType(0, 0), -2);
  EXPECT_EQ(r.GetClass(2, 1), -2);
  EXPECT_EQ(r.GetTTL(3, 1), -2);
  EXPECT_EQ(r.GetName(2, 1, name, sizeof name), -2);
  EXPECT_EQ(r.GetRRLength(0, 0), -2);
}

// ---------------------------------------------------------------------------
// Look-ups against the fake name server

class ResolverLookup : public ::testing::Test {
 protected:
  FakeNameServer dns;
  TempDir etc;
  ResolverEnv env{dns, etc};
};

TEST_F(ResolverLookup, RelativeNameIsCompletedWithTheDomain) {
  dns.AddAddress("host", "10.1.2.3", 1234);
  CResolver r;
  ASSERT_EQ(r.Resolve("host"), 0);
  EXPECT_STREQ(r.Domain, "provider.test");
  EXPECT_EQ(dns.QueriedNames(), (std::vector<std::string>{"host.provider.test"}));
  ASSERT_EQ(r.AnswerCount, 1);
  EXPECT_EQ(r.AuthorityCount, 0);
  EXPECT_EQ(r.GetType(1, 0), 1);
  EXPECT_EQ(r.GetTTL(1, 0), 1234);
  char name[256];
  EXPECT_EQ(r.GetName(1, 0, name, sizeof name), 2);
  EXPECT_STREQ(name, "host.provider.test");
  uint32_t address = 0;
  memcpy(&address, r.GetRR(1, 0), 4);
  EXPECT_EQ(address, Ip("10.1.2.3"));
}

TEST_F(ResolverLookup, NameErrorLeadsToTheAbsoluteRetry) {
  dns.AddNameError("host.provider.test");
  dns.AddAddress("host", "10.9.9.9");
  CResolver r;
  ASSERT_EQ(r.Resolve("host"), 0);
  EXPECT_EQ(dns.QueriedNames(), (std::vector<std::string>{"host.provider.test", "host"}));
  EXPECT_EQ(r.AnswerCount, 1);
}

TEST_F(ResolverLookup, AbsoluteNameIsAskedOnce) {
  CResolver r;
  EXPECT_EQ(r.Resolve("nowhere."), -4);  // a name error
  EXPECT_EQ(dns.QueriedNames(), (std::vector<std::string>{"nowhere"}));
  EXPECT_EQ(r.AnswerCount, -1);
  EXPECT_EQ(r.GetPosition(1, 0), -1);
}

TEST_F(ResolverLookup, AbsoluteNameReadsTheConfiguration) {
  // A fresh resolver has no name server yet: an absolute name needs the file too.
  dns.AddAddress("host.provider.test", "10.0.0.7");
  CResolver r;
  ASSERT_EQ(r.Resolve("host.provider.test."), 0);
  EXPECT_EQ(r.AnswerCount, 1);
  EXPECT_EQ(r.ServerAddress, platform::LoopbackAddress());
}

TEST_F(ResolverLookup, ResponseCodesAndEmptyAnswers) {
  dns.AddNoAnswer("empty");
  dns.AddRaw("notimp", [](const FakeNameServer::Bytes& q) {
    return FakeNameServer::ReplyStart(q, 0, 0, 0, 0x8184);  // response code 4
  });
  dns.AddNameError("gone");
  CResolver r;
  EXPECT_EQ(r.Resolve("empty"), 0);
  EXPECT_EQ(r.AnswerCount, 0);
  EXPECT_EQ(r.AuthorityCount, 1);
  EXPECT_EQ(r.GetType(2, 0), 6);
  EXPECT_EQ(r.Resolve("notimp"), 0);
  EXPECT_EQ(r.AnswerCount, 0);

  // Step by step: code 3 is rejected by the receive.
  r.ServerAddress = platform::LoopbackAddress();
  ASSERT_EQ(r.SendQuery("gone.provider.test"), 0);
  EXPECT_EQ(r.RecieveResponse(), -5);
  EXPECT_EQ(r.QueryLength, 0);
}

TEST_F(ResolverLookup, CnameThenAddress) {
  dns.AddRaw("alias", [](const FakeNameServer::Bytes& q) {
    FakeNameServer::Bytes b = FakeNameServer::ReplyStart(q, 2);
    // The question's name is at 12; "canon" is written inside the CNAME's RDATA.
    const Bytes tail = {
        0xC0,
        0x0C,  // owner: alias.provider.test
        0x00,
        0x05,
        0x00,
        0x01,  // CNAME IN
        0x00,
        0x00,
        0x00,
        0x3C,  // TTL 60
        0x00,
        0x08,  // RDLENGTH 8
        0x05,
        'c',
        'a',
        'n',
        'o',
        'n',
        0xC0,
        0x12,  // pointer to "provider.test" inside the
               // question
        0x00,
        0x01,
        0x00,
        0x01,
        0x00,
        0x00,
        0x00,
        0x3C,
        0x00,
        0x04,
        0x0A,
        0x00,
        0x00,
        0x05,
    };
    size_t canon = b.size() + 12;  // offset of "canon" in the reply
    b.insert(b.end(), tail.begin(), tail.end());
    // Second record's owner: a pointer to "canon.provider.test".
    b.insert(b.end() - 14,
             {static_cast<uint8_t>(0xC0 | (canon >> 8)), static_cast<uint8_t>(canon)});
    return b;
  });
  CResolver r;
  ASSERT_EQ(r.Resolve("alias"), 0);
  ASSERT_EQ(r.AnswerCount, 2);
  char name[256];
  EXPECT_EQ(r.GetType(1, 0), 5);
  EXPECT_EQ(r.GetType(1, 1), 1);
  EXPECT_EQ(r.GetName(1, 1, name, sizeof name), 2);
  EXPECT_STREQ(name, "canon.provider.test");
}

TEST_F(ResolverLookup, AppendDomainOffAsksTheSameQuestionTwice) {
  CResolver r;
  r.AppendDomain = false;
  r.GetDomain();
  EXPECT_EQ(r.Resolve("bare"), -4);
  EXPECT_EQ(dns.QueriedNames(), (std::vector<std::string>{"bare", "bare"}));
}

TEST_F(ResolverLookup, NamesThatCannotBeSentAreNotSent) {
  CResolver r;
  std::string long_label(64, 'x');
  EXPECT_EQ(r.Resolve(long_label.c_str()), -3);
  EXPECT_EQ(r.Resolve("a..b"), -3);
  EXPECT_EQ(r.Resolve(""), -3);  // no last character: ".provider.test" has an empty label
  std::string long_name = std::string(250, 'x');  // 250 + ".provider.test" > 255
  EXPECT_EQ(r.Resolve(long_name.c_str()), -3);
  EXPECT_EQ(dns.QueryCount(), 0);
}

TEST_F(ResolverLookup, ForgedAndStrayDatagramsAreDiscarded) {
  // Each stray datagram comes before the real answer: wrong ID, QR clear,
  // another question, another source port, a truncated header, an empty one.
  dns.AddScript("host", [](const FakeNameServer::Bytes& q) {
    FakeNameServer::Bytes real = FakeNameServer::ReplyStart(q, 1);
    const Bytes a = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                     0x00, 0x3C, 0x00, 0x04, 0x0A, 0x0A, 0x0A, 0x0A};
    real.insert(real.end(), a.begin(), a.end());
    FakeNameServer::Bytes forged = real;
    forged[0] ^= 0xFF;  // wrong ID
    FakeNameServer::Bytes query_echo = real;
    query_echo[2] &= 0x7F;  // QR clear
    FakeNameServer::Bytes other_question = real;
    other_question[13] = 'X';  // "Xost..."
    other_question[14] = 'Y';
    FakeNameServer::Bytes poisoned = real;
    poisoned[real.size() - 1] = 0x66;  // a forged address from another port
    return std::vector<FakeNameServer::Datagram>{
        {forged, false},
        {query_echo, false},
        {other_question, false},
        {poisoned, true},
        {FakeNameServer::Bytes(real.begin(), real.begin() + 5), false},
        {real, false},
    };
  });
  CResolver r;
  ASSERT_EQ(r.Resolve("host"), 0);
  ASSERT_EQ(r.AnswerCount, 1);
  uint32_t address = 0;
  memcpy(&address, r.GetRR(1, 0), 4);
  EXPECT_EQ(address, Ip("10.10.10.10"));
  EXPECT_EQ(dns.QueryCount(), 1);
}

TEST_F(ResolverLookup, JunkNeitherEndsNorExtendsTheWait) {
  // Only forged datagrams: the wait goes on until Timeout and ends there.
  dns.AddScript("junk.", [](const FakeNameServer::Bytes& q) {
    FakeNameServer::Bytes forged = FakeNameServer::ReplyStart(q, 0);
    forged[1] ^= 0x01;
    return std::vector<FakeNameServer::Datagram>(20, {forged, false});
  });
  // No answer ever comes: the wait ends at its deadline once each copy's
  // junk has come.
  platform::SteppedClock clock;
  clock.FollowPeer([this] { return dns.Settled(); });
  platform::ScopedClock installed(clock);
  CResolver r;
  long long start = platform::MonotonicMs();
  EXPECT_EQ(r.Resolve("junk."), -4);
  long long took = platform::MonotonicMs() - start;
  EXPECT_EQ(took, 1000);
  EXPECT_EQ(dns.QueryCount(), 3);
}

TEST_F(ResolverLookup, HostileRepliesOverTheNetwork) {
  // Each reply carries the right ID and question but breaks the format.
  struct {
    const char* name;
    Bytes tail;
    uint16_t an;
  } cases[] = {
      {"cut", {0xC0, 0x0C}, 1},  // owner fine, then the record is cut
      {"overcount", {}, 40},
      {"rdlength",
       {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x03, 0xE8, 0x01},
       1},
      {"forward", {0xC3, 0xFF, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes tail = c.tail;
    uint16_t an = c.an;
    dns.AddRaw(std::string(c.name) + ".", [tail, an](const FakeNameServer::Bytes& q) {
      FakeNameServer::Bytes b = FakeNameServer::ReplyStart(q, an);
      b.insert(b.end(), tail.begin(), tail.end());
      return b;
    });
    CResolver r;
    EXPECT_EQ(r.Resolve((std::string(c.name) + ".").c_str()), -4);
    EXPECT_EQ(r.AnswerCount, -1);
  }
}

TEST(ResolverNoServer, NoConfigurationMeansNothingIsSent) {
  TempDir etc;
  etc.Write("resolv2", "# nothing here\nnameserver 127.0.0.1\n");
  ResolverEnv env(etc.path(), 53);
  CResolver r;
  EXPECT_EQ(r.Resolve("host"), -3);
  EXPECT_EQ(r.Resolve("host."), -3);
  EXPECT_EQ(r.ServerAddress, 0xFFFFFFFFu);
}

}  // namespace

// A cause keeps its outside bytes apart: a terminal sees them escaped and
// our own words as they are; an output that escapes on its own gets every
// byte as it came, the escape characters and text that merely looks
// escaped included.
TEST(LookupText, OutsideBytesAreEscapedOnlyWhereShown) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string cases[] = {all, "\\x41 \\\" \\\\ \"", "end\\", "end\\x4", "\\xZZ"};
  const std::string words = "answered \"no such name\" for ";
  for (const std::string& bytes : cases) {
    const MixedText text = Join({words, MixedText::Outside(bytes), "\n"});
    EXPECT_EQ(text.Raw(), words + bytes + "\n");
    EXPECT_EQ(ForTerminal(text), words + EscapeText(bytes) + "\n");
    // A part of it keeps each byte's kind.
    const std::string raw = text.Raw();
    EXPECT_EQ(text.Slice(9, raw.size() - 1).Raw(), raw.substr(9, raw.size() - 10));
    EXPECT_EQ(ForTerminal(text.Slice(words.size(), raw.size())), EscapeText(bytes) + "\n");
  }
  EXPECT_EQ(ForTerminal(Join({"line 1 is \"", MixedText::Outside("# ours\x1B[2J"), "\""})),
            "line 1 is \"# ours\\x1B[2J\"");
}
