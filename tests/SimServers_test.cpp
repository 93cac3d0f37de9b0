// tovra-sim's servers driven by small scripted clients. The clients build
// and check every byte themselves and compute digests with OpenSSL, so that
// a fault in the simulator cannot hide behind the same fault in the client.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "tests/FakeDigitalProvider.h"
#include "tests/SimProcess.h"

namespace {

using Bytes = std::vector<uint8_t>;
using platform::Socket;

// The value is already in network byte order: PortInUseIsAClearError stores it in s_addr without
// converting it.
uint32_t Loopback() { return platform::LoopbackAddress(); }

// Appends the high byte first, as the protocols here want it: 0x1234 becomes 12 34.
void Put16(Bytes* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}

void Put32(Bytes* b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}

// at() throws on a short buffer, so a truncated reply fails the test instead of being read past
// its end.
uint16_t Get16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>((b.at(at) << 8) | b.at(at + 1));
}

/// One datagram to port, and the reply within wait_ms (empty: none).
Bytes Exchange(uint16_t port, const Bytes& query, int wait_ms = 1000) {
  // A new socket for each exchange gets its own port, so a late reply to an earlier query cannot
  // be taken for the answer to this one.
  Socket s = Socket::Udp();
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(s.BindLoopback(0));
  s.SendTo(query.data(), query.size(), Loopback(), port);
  if (s.WaitReadable(wait_ms) != 1) return {};
  Bytes reply(2048);
  long n = s.RecvFrom(reply.data(), reply.size(), nullptr);
  reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return reply;
}

/// A type A query for name with the given ID, recursion desired.
Bytes Query(uint16_t id, const std::string& name) {
  Bytes q;
  Put16(&q, id);
  Put16(&q, 0x0100);  // standard query, RD
  Put16(&q, 1);       // one question
  Put16(&q, 0);
  Put16(&q, 0);
  Put16(&q, 0);
  size_t start = 0;
  // Writes each label after its length. For "sim.test" (8 characters) the first dot is at 3,
  // giving 03 "sim" and start 4; then no dot is left, so the end counts as one, giving 04 "test"
  // and start 9, which ends the loop.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start),
             name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  // The zero length of the root label ends the name.
  q.push_back(0);
  Put16(&q, 1);  // QTYPE A
  Put16(&q, 1);  // QCLASS IN
  return q;
}

// The rows cover bare names, names with the shared domain, mixed case, a foreign domain, a name
// with one letter too many, and names that belong to another family.
TEST(SimNameServer, AnswersTheFamilysNamesAndNameErrorsForOthers) {
  struct Case {
    const char* family;
    const char* name;
    bool answered;
  } cases[] = {
      {"digital", "dasprotocol", true},
      {"digital", "dasprotocol.sim.test", true},
      {"digital", "DasLogin.SIM.test", true},
      {"digital", "daslogout.sim.test", true},
      {"digital", "dasstatus", true},
      {"digital", "logintest.sim.test", true},
      {"digital", "tosauth.sim.test", false},
      {"digital", "dasprotocol.other.test", false},
      {"digital", "dasprotocolx.sim.test", false},
      {"toshiba", "tosauth.sim.test", true},
      {"toshiba", "dasprotocol.sim.test", false},
      {"hp", "hpauth", true},
      {"hp", "tosauth", false},
      {"none", "dasprotocol.sim.test", false},
      {"none", "hpauth", false},
  };
  // One simulator for each family, started at its first row and kept until the test ends, so
  // fifteen rows need only four processes.
  std::map<std::string, std::unique_ptr<SimProcess>> sims;
  uint16_t id = 0x1234;
  for (const Case& c : cases) {
    auto& sim = sims[c.family];
    if (!sim) sim = std::make_unique<SimProcess>(std::vector<std::string>{"--family", c.family});
    ASSERT_TRUE(sim->ready());
    // The ID changes with each row, so a fixed or stale ID in the reply would be noticed.
    Bytes query = Query(++id, c.name);
    Bytes reply = Exchange(sim->Port("dns"), query);
    SCOPED_TRACE(std::string(c.family) + " " + c.name);
    // Has to come before the comparisons below, which read the reply as far as the query's length.
    ASSERT_GE(reply.size(), query.size());
    EXPECT_EQ(Get16(reply, 0), id);               // ID echoed
    EXPECT_EQ(Get16(reply, 2) & 0x8000, 0x8000);  // QR
    EXPECT_EQ(Get16(reply, 2) & 0x0100, 0x0100);  // RD copied
    EXPECT_EQ(Get16(reply, 4), 1);                // the question comes back
    // The question starts after the 12 byte header and has to come back byte for byte, with the
    // capitals of "DasLogin.SIM.test" kept.
    EXPECT_TRUE(std::equal(query.begin() + 12, query.end(), reply.begin() + 12));
    if (c.answered) {
      EXPECT_EQ(Get16(reply, 2) & 0x000F, 0);  // no error
      EXPECT_EQ(Get16(reply, 6), 1);           // one answer
      // Takes all that follows the question, so the comparison also fails on extra records after
      // the answer.
      Bytes record(reply.begin() + static_cast<long>(query.size()), reply.end());
      const Bytes expected = {
          0xC0, 0x0C,              // owner: pointer to the question
          0x00, 0x01,              // TYPE A
          0x00, 0x01,              // CLASS IN
          0x00, 0x00, 0x00, 0x3C,  // TTL 60
          0x00, 0x04,              // RDLENGTH
          127,  0,    0,    1,     // 127.0.0.1
      };
      EXPECT_EQ(record, expected);
    } else {
      EXPECT_EQ(Get16(reply, 2) & 0x000F, 3);  // name error
      EXPECT_EQ(Get16(reply, 6), 0);
      EXPECT_EQ(reply.size(), query.size());
    }
  }
}

// Each bad datagram has to meet silence, which is why these exchanges wait only 200 ms. The valid
// query at the end shows that the server still answers after all of them.
TEST(SimNameServer, IgnoresMalformedQueriesAndKeepsAnswering) {
  SimProcess sim({"--family", "digital"});
  ASSERT_TRUE(sim.ready());
  const Bytes malformed[] = {
      {0x12, 0x34, 0x01},  // shorter than a header
      {
          0x12, 0x34,  // ID
          0x81, 0x00,  // QR set: a response, not a query
          0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 'a', 0x00, 0x00, 0x01, 0x00, 0x01,
      },
      {
          0x12, 0x34, 0x01, 0x00, 0x00, 0x02,  // two questions
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 'a', 0x00, 0x00, 0x01, 0x00, 0x01,
      },
      {
          0x12,
          0x34,
          0x01,
          0x00,
          0x00,
          0x01,
          0x00,
          0x00,
          0x00,
          0x00,
          0x00,
          0x00,
          0xC0,
          0x0C,  // a compression pointer to itself
          0x00,
          0x01,
          0x00,
          0x01,
      },
      {
          0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 'd', 'a',
          's',  // label of 32 running past the end
      },
      {
          0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 'a', 0x00,
          0x00,  // QTYPE cut in half
      },
  };
  for (const Bytes& query : malformed) {
    EXPECT_TRUE(Exchange(sim.Port("dns"), query, 200).empty());
  }
  Bytes oversized = Query(7, "dasprotocol");
  // The start is still a well formed query and the rest is zero padding, so it is the length that
  // gets tested.
  oversized.resize(600, 0);  // a datagram longer than 512 bytes
  EXPECT_TRUE(Exchange(sim.Port("dns"), oversized, 200).empty());
  Bytes reply = Exchange(sim.Port("dns"), Query(9, "dasprotocol"));
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(Get16(reply, 6), 1);
  EXPECT_NE(sim.Log().find("ignored"), std::string::npos) << sim.Log();
}

/// A Digital packet: type, then (type, value) parameters.
Bytes Packet(uint16_t type, const std::vector<std::pair<uint16_t, Bytes>>& params) {
  Bytes p;
  Put16(&p, type);
  // Holds the place of the total length, which is known only after the parameters have been added.
  Put16(&p, 0);  // length, below
  Put16(&p, 0);
  Put16(&p, 0);
  for (const auto& [ptype, value] : params) {
    Put16(&p, ptype);
    // A parameter's length counts its own four bytes of type and length, so a two byte value is
    // sent with length 6.
    Put16(&p, static_cast<uint16_t>(value.size() + 4));
    p.insert(p.end(), value.begin(), value.end());
  }
  // The total includes the 8 byte header: a packet with one two byte parameter has 8 + 6 = 14
  // bytes, written as 00 0E.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

Bytes U16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes U32(uint32_t v) {
  Bytes b;
  Put32(&b, v);
  return b;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

/// Parameters of a received packet by type (the first of each), after
/// checking the header length and each parameter's bounds.
struct Received {
  uint16_t type = 0;
  // Tests read this with [], which yields an empty value for an absent parameter, so the
  // comparison fails without a crash.
  std::map<uint16_t, Bytes> params;
};

// Walks the parameters from the end of the 8 byte header by their own lengths. On false, out may
// already hold the type and some parameters, so it is of use only after true.
bool ParsePacket(const Bytes& b, Received* out) {
  if (b.size() < 8 || Get16(b, 2) != b.size()) return false;
  out->type = Get16(b, 0);
  for (size_t at = 8; at < b.size();) {
    if (at + 4 > b.size()) return false;
    uint16_t length = Get16(b, at + 2);
    // A length below 4 would not cover the parameter's own header, and a length of 0 would keep
    // the loop in place forever.
    if (length < 4 || at + length > b.size()) return false;
    // emplace leaves an existing entry alone, which is how the first of several equal types is
    // kept.
    out->params.emplace(Get16(b, at), Bytes(b.begin() + static_cast<long>(at + 4),
                                            b.begin() + static_cast<long>(at + length)));
    at += length;
  }
  return true;
}

/// Sends a packet on a connection and reads the reply packet (one packet of
/// at most 1024 bytes, within two seconds).
bool Ask(Socket& c, const Bytes& packet, Received* reply) {
  if (c.Send(packet.data(), packet.size()) != static_cast<long>(packet.size())) return false;
  Bytes in(1024);
  size_t have = 0;
  // The length field is complete only after four bytes, so it is not consulted before that. A
  // reply may arrive in pieces, and the loop gathers them until the announced length is there.
  while (have < 4 || have < Get16(in, 2)) {
    // The two seconds start anew for each piece.
    if (c.WaitReadable(2000) != 1) return false;
    // If a packet announces more than the 1024 bytes of the buffer, the room left falls to 0, Recv
    // can deliver nothing more and Ask returns false.
    long n = c.Recv(in.data() + have, in.size() - have);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  // Bytes beyond the announced length stay in, so ParsePacket refuses a reply with anything after
  // the packet.
  in.resize(have);
  return ParsePacket(in, reply);
}

// The tests that get here first check HaveReferenceMD5() and skip themselves without it.
Bytes Md5(const Bytes& input) { return ReferenceMD5(input); }

/// nonce | password or MD5(password) | four bytes | packet type.
Bytes Digest(const Bytes& nonce, int hash_method, const std::string& password, const Bytes& four,
             uint16_t type) {
  Bytes input = nonce;
  // Method 0 puts the password in as it is; otherwise its 16 byte MD5 takes its place.
  Bytes secret = hash_method == 0 ? Text(password) : Md5(Text(password));
  input.insert(input.end(), secret.begin(), secret.end());
  input.insert(input.end(), four.begin(), four.end());
  // The packet type is part of the input, so a digest made for a login (4) does not fit a logout
  // (7) or a keep-alive (12), even with the same nonce and password.
  Put16(&input, type);
  return Md5(input);
}

/// A scripted Digital client: negotiates, logs in and out, answers keep-alives.
class DigitalClient {
 public:
  explicit DigitalClient(SimProcess& sim) : sim_(sim) {
    // Port 0 lets the system pick a free port, which is read back and later announced in the login
    // request. Clients in tests that run side by side therefore do not collide.
    EXPECT_TRUE(ka_.BindLoopback(0));
    platform::Endpoint local;
    ka_.LocalEndpoint(&local);
    ka_port_ = local.port;
  }

  // Runs both steps over one connection: the request, which is answered by a challenge (type 9),
  // then the digest, which is answered by the final response. A non-null wrong_digest is sent in
  // place of the computed one.
  Received Dialogue(bool logout, const std::string& user, const std::string& password,
                    const Bytes* wrong_digest = nullptr) {
    Received result;
    Socket c = Socket::Tcp();
    EXPECT_EQ(c.Connect(Loopback(), sim_.Port(logout ? "logout" : "login"), 2000), 0);
    std::vector<std::pair<uint16_t, Bytes>> first = {
        {7, Text(user)}, {3, U16(11)}, {4, Text("Windows 95")}, {5, Text("4.0")}, {6, U16(0)}};
    // Only a login announces the port for keep-alives.
    if (!logout) first.push_back({8, U16(ka_port_)});
    Received challenge;
    EXPECT_TRUE(Ask(c, Packet(logout ? 6 : 3, first), &challenge));
    // The server may refuse without a challenge. That response goes to the caller, who can check
    // its type and status like those of a later one.
    if (challenge.type != 9) return challenge;  // a final response at once
    EXPECT_EQ(challenge.params[12].size(), 16u);
    EXPECT_EQ(challenge.params[14].size(), 2u);
    // The nonce and hash method are kept because AnswerKeepAlive computes its digests from them.
    // It therefore has to follow a login, and a logout dialogue replaces both.
    nonce_ = challenge.params[12];
    hash_method_ = Get16(challenge.params[14], 0);
    Bytes stamp = U32(static_cast<uint32_t>(time(nullptr)));
    Bytes digest = Digest(nonce_, hash_method_, password, stamp, logout ? 7 : 4);
    if (wrong_digest != nullptr) digest = *wrong_digest;
    // The stamp sent here is the one in the digest, since the server needs the same four bytes to
    // recompute it.
    EXPECT_TRUE(Ask(c, Packet(logout ? 7 : 4, {{11, digest}, {21, stamp}}), &result));
    return result;
  }

  /// Waits for a Keep-Alive Request on the announced port and answers it.
  bool AnswerKeepAlive(const std::string& password, uint32_t sequence, bool spoil = false) {
    if (ka_.WaitReadable(3000) != 1) return false;
    Bytes in(1024);
    platform::Endpoint from;
    long n = ka_.RecvFrom(in.data(), in.size(), &from);
    in.resize(n > 0 ? static_cast<size_t>(n) : 0);
    Received request;
    // A failed receive leaves an empty buffer, which ParsePacket refuses as too short.
    if (!ParsePacket(in, &request) || request.type != 11) return false;
    EXPECT_EQ(from.port, sim_.Port("status"));
    // The sequence number takes the place of the time stamp as the four bytes of the digest.
    Bytes digest = Digest(nonce_, hash_method_, password, U32(sequence), 12);
    // Flipping each bit of one byte is sure to change the digest while its length stays right.
    if (spoil) digest[0] ^= 0xFF;
    Bytes reply = Packet(12, {{10, U16(0)}, {19, digest}, {13, U32(sequence)}});
    return ka_.SendTo(reply.data(), reply.size(), Loopback(), sim_.Port("status")) ==
           static_cast<long>(reply.size());
  }

  uint16_t ka_port() const { return ka_port_; }
  Socket& ka() { return ka_; }

 private:
  SimProcess& sim_;
  Socket ka_ = Socket::Udp();
  uint16_t ka_port_ = 0;
  Bytes nonce_;
  int hash_method_ = 0;
};

TEST(SimDigital, ProtocolServerNamesTheLoginServer) {
  SimProcess sim({"--family", "digital"});
  ASSERT_TRUE(sim.ready());
  Socket c = Socket::Tcp();
  // The request below is written out as bytes and not built with Packet, so it checks the format
  // independently of that helper. Its length adds up as 8 for the header and 6 + 14 + 7 + 6 for
  // the parameters, 41 or 0x29.
  ASSERT_EQ(c.Connect(Loopback(), sim.Port("protocol"), 2000), 0);
  // The request as the client's defaults make it.
  const Bytes request = {
      0x00, 0x01, 0x00, 0x29, 0x00, 0x00, 0x00, 0x00,  // Protocol Request, 41 bytes
      0x00, 0x03, 0x00, 0x06, 0x00, 0x0B,              // client version 11
      0x00, 0x04, 0x00, 0x0E, 'W',  'i',  'n',  'd',  'o', 'w', 's', ' ', '9', '5',  // OS name
      0x00, 0x05, 0x00, 0x07, '4',  '.',  '0',                                       // OS version
      0x00, 0x01, 0x00, 0x06, 0x00, 0x01,                                            // protocol 1
  };
  Received response;
  ASSERT_TRUE(Ask(c, request, &response));
  EXPECT_EQ(response.type, 2);
  EXPECT_EQ(response.params[10], U16(0));
  EXPECT_EQ(response.params[24], Text("daslogin"));
  // The response has to carry the port the simulator really chose, as told in its ports file.
  EXPECT_EQ(response.params[15], U16(sim.Port("login")));
  EXPECT_TRUE(sim.WaitForLog("-> Protocol Response status 0"));
}

/// A whole session with each hash method, one test each (they run side by side).
class SimDigitalSession : public ::testing::TestWithParam<const char*> {};

// Follows one user from login through three keep-alives to logout, then tries a second logout.
// Each step is checked in the simulator's log as well, since a keep-alive answer gets no reply
// that would show how it was judged.
TEST_P(SimDigitalSession, WholeSessionWithEitherHashMethod) {
  if (!HaveReferenceMD5()) GTEST_SKIP() << "no reference MD5 (neither OpenSSL nor md5sum)";
  const char* hash = GetParam();
  // An interval of one second brings each request well within the three seconds that
  // AnswerKeepAlive waits.
  SimProcess sim({"--user", "alice:s3cret", "--hash", hash, "--ka-interval", "1"});
  ASSERT_TRUE(sim.ready());
  DigitalClient client(sim);
  Received login = client.Dialogue(false, "alice", "s3cret");
  EXPECT_EQ(login.type, 5);
  EXPECT_EQ(login.params[10], U16(0));
  // A client learns the logout and status ports from this response, so they have to match the ones
  // in use.
  EXPECT_EQ(login.params[16], U16(sim.Port("logout")));
  EXPECT_EQ(login.params[17], U16(sim.Port("status")));
  EXPECT_TRUE(sim.WaitForLog("<- Login Authenticate: digest ok, time stamp ok"));

  ASSERT_TRUE(client.AnswerKeepAlive("s3cret", 1));
  EXPECT_TRUE(sim.WaitForLog("sequence 1 from 127.0.0.1:" + std::to_string(client.ka_port()) +
                             ": digest ok, sequence ok"));
  // Sends the right sequence number with a spoiled digest, so the digest alone is at fault.
  ASSERT_TRUE(client.AnswerKeepAlive("s3cret", 2, true));
  EXPECT_TRUE(sim.WaitForLog("sequence 2 from 127.0.0.1:" + std::to_string(client.ka_port()) +
                             ": digest BAD"));
  // The expected number is still 2: the first answer moved it on from 1, but the spoiled one did
  // not count. Sending 5 shows that a gap is reported even when the digest is right.
  ASSERT_TRUE(client.AnswerKeepAlive("s3cret", 5));
  EXPECT_TRUE(sim.WaitForLog("sequence 5 from 127.0.0.1:" + std::to_string(client.ka_port()) +
                             ": digest ok, sequence expected 2"));

  Received logout = client.Dialogue(true, "alice", "s3cret");
  EXPECT_EQ(logout.type, 8);
  EXPECT_EQ(logout.params[10], U16(0));
  EXPECT_TRUE(sim.WaitForLog("session of \"alice\" ended"));
  // The session has ended by now, so the same valid credentials get status 200.
  Received again = client.Dialogue(true, "alice", "s3cret");
  EXPECT_EQ(again.params[10], U16(200));  // Already disconnected
  EXPECT_EQ(sim.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Hash, SimDigitalSession, ::testing::Values("clear", "md5"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           // Names the instances by hash method, so they show up as ".../clear"
                           // and ".../md5" and not by index.
                           return std::string(param.param);
                         });

// Covers an unknown user, a wrong digest and statuses forced by options. Status 100 stands apart:
// it is not 0, yet the log has to show that the user is logged in.
TEST(SimDigital, RefusalsCarryTheirStatus) {
  if (!HaveReferenceMD5()) GTEST_SKIP() << "no reference MD5 (neither OpenSSL nor md5sum)";
  // As long as a real MD5 digest, so it is refused for its content and not for its size.
  const Bytes wrong(16, 0xAB);
  struct Case {
    std::vector<std::string> args;
    const char* user;
    const char* password;
    const Bytes* digest;
    uint16_t type;
    uint16_t status;
    const char* log;
  } cases[] = {
      {{}, "mallory", "x", nullptr, 5, 1, "-> Login Response status 1 (Username was not found)"},
      {{}, "bob", "pw", &wrong, 5, 2, "digest BAD"},
      {{"--refuse-password"}, "bob", "pw", nullptr, 5, 2, "(--refuse-password)"},
      {{"--login-status", "101"}, "bob", "pw", nullptr, 5, 101, "(Login retry limit exceeded)"},
      {{"--login-status", "100"}, "bob", "pw", nullptr, 5, 100, "\"bob\" is logged in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    // The common user comes first and the row's own options after it; each row gets a new
    // simulator, so no session or forced status carries over.
    std::vector<std::string> args = {"--user", "bob:pw"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SimProcess sim(args);
    ASSERT_TRUE(sim.ready());
    DigitalClient client(sim);
    Received r = client.Dialogue(false, c.user, c.password, c.digest);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.params[10], U16(c.status));
    EXPECT_TRUE(sim.WaitForLog(c.log)) << sim.Log();
  }
}

TEST(SimDigital, AnotherAccountsDialoguesLeaveTheSessionsKeepAlivesAlone) {
  if (!HaveReferenceMD5()) GTEST_SKIP() << "no reference MD5 (neither OpenSSL nor md5sum)";
  SimProcess sim({"--user", "alice:s3cret", "--user", "bob:pw", "--ka-interval", "1"});
  ASSERT_TRUE(sim.ready());
  DigitalClient alice(sim);
  ASSERT_EQ(alice.Dialogue(false, "alice", "s3cret").params[10], U16(0));
  const Bytes wrong(16, 0xAB);
  struct Case {
    const char* what;
    bool logout;
    const char* user;
    const Bytes* digest;
    uint16_t status;
  } cases[] = {
      {"a refused login", false, "bob", &wrong, 2},
      {"a logout of no session", true, "bob", nullptr, 200},
      {"a stranger's login", false, "mallory", nullptr, 1},
  };
  uint32_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DigitalClient other(sim);
    EXPECT_EQ(other.Dialogue(c.logout, c.user, "pw", c.digest).params[10], U16(c.status));
    ASSERT_TRUE(alice.AnswerKeepAlive("s3cret", ++sequence));
    EXPECT_TRUE(sim.WaitForLog("sequence " + std::to_string(sequence) + " from 127.0.0.1:" +
                               std::to_string(alice.ka_port()) + ": digest ok, sequence ok"))
        << sim.Log();
  }
  EXPECT_EQ(sim.Log().find("digest BAD, sequence"), std::string::npos) << sim.Log();
}

// Sends each bad packet to each of the three TCP servers and to the status server, then makes an
// ordinary request. What matters is that the simulator keeps serving, logs the bad packets and
// still ends with status 0.
TEST(SimDigital, SurvivesHostileBytes) {
  SimProcess sim({"--user", "bob:pw"});
  ASSERT_TRUE(sim.ready());
  const Bytes hostile[] = {
      {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00},  // length 65535
      {0x00, 0x01, 0x00, 0x02},                          // length below a header
      {
          0x00, 0x03, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00,  // Login Request, 12 bytes
          0x00, 0x07, 0x00, 0x02,                          // parameter length 2 (< 4)
      },
      {
          0x00, 0x03, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x40, 'a',
          'b',  // parameter running past the packet
      },
      {0x00, 0x09, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00},  // a server's packet type
      {0x00, 0x03, 0x00, 0x20, 0x00},                    // cut off, then the peer closes
  };
  for (const char* server : {"protocol", "login", "logout"}) {
    for (const Bytes& bytes : hostile) {
      // A connection of its own for each input, so leftover bytes of one cannot change how the
      // next is read.
      Socket c = Socket::Tcp();
      ASSERT_EQ(c.Connect(Loopback(), sim.Port(server), 2000), 0);
      c.Send(bytes.data(), bytes.size());
      c.WaitReadable(300);  // the server closes or stays quiet
    }
  }
  // The replies are not looked at; the short wait only gives the datagram time to be handled.
  for (const Bytes& bytes : hostile) Exchange(sim.Port("status"), bytes, 50);
  // Still serving.
  Socket c = Socket::Tcp();
  ASSERT_EQ(c.Connect(Loopback(), sim.Port("protocol"), 2000), 0);
  Received response;
  ASSERT_TRUE(
      Ask(c, Packet(1, {{3, U16(11)}, {4, Text("x")}, {5, Text("y")}, {1, U16(1)}}), &response));
  EXPECT_EQ(response.type, 2);
  EXPECT_NE(sim.Log().find("not a valid packet"), std::string::npos) << sim.Log();
  EXPECT_EQ(sim.Stop(), 0);
}

TEST(SimDigital, SilentServersDoNotAnswer) {
  if (!HaveReferenceMD5()) GTEST_SKIP() << "no reference MD5 (neither OpenSSL nor md5sum)";
  {
    SimProcess sim({"--user", "bob:pw", "--silent", "login"});
    ASSERT_TRUE(sim.ready());
    Socket c = Socket::Tcp();
    ASSERT_EQ(c.Connect(Loopback(), sim.Port("login"), 2000), 0);
    Bytes request = Packet(
        3,
        {{7, Text("bob")}, {3, U16(11)}, {4, Text("a")}, {5, Text("b")}, {6, U16(0)}, {8, U16(1)}});
    c.Send(request.data(), request.size());
    // A closed connection also counts as readable, so 0, a timeout, rules out both an answer and a
    // close.
    EXPECT_EQ(c.WaitReadable(700), 0);  // neither an answer nor a close
    EXPECT_TRUE(sim.WaitForLog("silent: no answer"));
  }
  {
    SimProcess sim({"--user", "bob:pw", "--silent", "status", "--ka-interval", "1"});
    ASSERT_TRUE(sim.ready());
    DigitalClient client(sim);
    // The login itself has to succeed here, as otherwise the missing keep-alive would say nothing
    // about the silent status server.
    EXPECT_EQ(client.Dialogue(false, "bob", "pw").params[10], U16(0));
    // Half a second longer than the interval, so a request would have arrived by now if one were
    // sent.
    EXPECT_EQ(client.ka().WaitReadable(1500), 0);  // no Keep-Alive Request
  }
}

// The port's state is the signal here: it refuses connections before the login, accepts them
// during the session and refuses them again after the logout.
TEST(SimLoginTest, AcceptsOnlyWhileSomeoneIsLoggedIn) {
  if (!HaveReferenceMD5()) GTEST_SKIP() << "no reference MD5 (neither OpenSSL nor md5sum)";
  SimProcess sim({"--user", "bob:pw"});
  ASSERT_TRUE(sim.ready());
  // A successful connect is the whole probe; no data is sent, and the socket goes away with the
  // lambda's scope.
  auto probe = [&] {
    Socket s = Socket::Tcp();
    return s.Connect(Loopback(), sim.Port("logintest"), 1000) == 0;
  };
  EXPECT_FALSE(probe());
  DigitalClient client(sim);
  EXPECT_EQ(client.Dialogue(false, "bob", "pw").params[10], U16(0));
  // Waits for the log line, because the login response reaching the client does not by itself show
  // that the port is open.
  ASSERT_TRUE(sim.WaitForLog("listening on port"));
  EXPECT_TRUE(probe());
  EXPECT_TRUE(sim.WaitForLog("<- probe from 127.0.0.1"));
  EXPECT_EQ(client.Dialogue(true, "bob", "pw").params[10], U16(0));
  // The same wait in the other direction: a probe sent before the port has closed could still get
  // through.
  ASSERT_TRUE(sim.WaitForLog("closed: no user is logged in"));
  EXPECT_FALSE(probe());
}

/// Sends one Toshiba message (with its zero byte) and reads the reply text.
std::string Say(Socket& c, const std::string& message) {
  // The extra byte is the zero that ends c_str(), which closes the message on the wire.
  c.Send(message.c_str(), message.size() + 1);
  if (c.WaitReadable(2000) != 1) return "";
  // Reading one byte less than the array holds leaves a final zero in place.
  char in[256] = {0};
  long n = c.Recv(in, sizeof in - 1);
  // Cuts the text at its zero byte, or at the bytes received if there is none. A timeout, a close
  // and an error each give an empty string.
  return n > 0 ? std::string(in, strnlen(in, static_cast<size_t>(n))) : "";
}

std::string LoginRequest(const std::string& user, const std::string& password) {
  char text[128];
  // The fields have fixed widths, and 65 is the message's size: 20 for the header, 9 each for user
  // and password, 17 for the address, 9 for the last field and 1 for the zero byte. A user or
  // password above eight characters would widen its field and make that number wrong.
  snprintf(text, sizeof text, "01,01,0000,00000065,%-8s,%-8s,%-16s,WIN-95  ,", user.c_str(),
           password.c_str(), "127.0.0.1");
  return text;
}

// The login takes three messages on one TCP connection, while keep-alives and the logout go by
// UDP. Only the first ten characters of a reply are compared, that is the two message numbers and
// the four digit status.
TEST(SimToshiba, LoginKeepAliveAndLogout) {
  SimProcess sim({"--family", "toshiba", "--user", "carol:pw"});
  ASSERT_TRUE(sim.ready());
  Socket c = Socket::Tcp();
  ASSERT_EQ(c.Connect(Loopback(), sim.Port("login"), 2000), 0);
  // The user is not logged in after this first reply; the log line is expected only once all three
  // messages have been exchanged.
  EXPECT_EQ(Say(c, LoginRequest("carol", "pw")).substr(0, 10), "01,02,0000");
  EXPECT_EQ(Say(c, "02,03,0000,00000075,OS2     ,0 ,").substr(0, 10), "03,01,0000");
  EXPECT_EQ(Say(c, "03,02,0000,00000021,").substr(0, 10), "90,03,0000");
  EXPECT_TRUE(sim.WaitForLog("\"carol\" is logged in from 127.0.0.1"));

  std::string address = "127.0.0.1       ";  // padded to 16
  std::string ka = "99,03,0000,00000038," + address + ",";
  Bytes ka_bytes(ka.begin(), ka.end());
  // The vector is built from the string's characters alone, so the closing zero has to be added by
  // hand. With it the message has the 38 bytes it announces: 20 + 16 + 1 + 1.
  ka_bytes.push_back(0);
  // As nothing comes back, the log is the only evidence that the keep-alive was understood.
  EXPECT_TRUE(Exchange(sim.Port("udp"), ka_bytes, 200).empty());  // no reply to a keep-alive
  EXPECT_TRUE(sim.WaitForLog("address \"127.0.0.1\": ok, \"carol\" is logged in"));

  std::string logout = "00,01,0000,00000038," + address + ",";
  Bytes logout_bytes(logout.begin(), logout.end());
  logout_bytes.push_back(0);
  Bytes reply = Exchange(sim.Port("udp"), logout_bytes);
  EXPECT_EQ(std::string(reply.begin(), reply.end()).substr(0, 10), "00,02,0000");
  EXPECT_TRUE(sim.WaitForLog("session of \"carol\" ended"));
  // The same datagram as before the logout, now expected to be logged as belonging to nobody.
  Exchange(sim.Port("udp"), ka_bytes, 100);
  EXPECT_TRUE(sim.WaitForLog("no user is logged in"));
}

// First the refusals, whose status is in the last four digits of the reply, with a new simulator
// for each row. Then noise on both transports, followed by a normal login to show that the server
// still works.
TEST(SimToshiba, RefusalsAndNoise) {
  struct Case {
    std::vector<std::string> args;
    const char* user;
    const char* password;
    const char* reply;
  } cases[] = {
      {{}, "nobody", "pw", "01,02,0001"},
      {{}, "carol", "wrong", "01,02,0002"},
      {{"--refuse-password"}, "carol", "pw", "01,02,0002"},
      {{"--login-status", "7"}, "carol", "pw", "01,02,0007"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    std::vector<std::string> args = {"--family", "toshiba", "--user", "carol:pw"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SimProcess sim(args);
    ASSERT_TRUE(sim.ready());
    Socket s = Socket::Tcp();
    ASSERT_EQ(s.Connect(Loopback(), sim.Port("login"), 2000), 0);
    EXPECT_EQ(Say(s, LoginRequest(c.user, c.password)).substr(0, 10), c.reply);
  }
  SimProcess sim({"--family", "toshiba", "--user", "carol:pw"});
  ASSERT_TRUE(sim.ready());
  Socket s = Socket::Tcp();
  ASSERT_EQ(s.Connect(Loopback(), sim.Port("login"), 2000), 0);
  // Say adds its zero only as byte 301, behind all of the noise.
  std::string noise(300, 'x');  // no zero byte within the limit
  EXPECT_EQ(Say(s, noise), "");
  EXPECT_TRUE(Exchange(sim.Port("udp"), Bytes{0xFF, 0x00, 0x01}, 100).empty());
  EXPECT_TRUE(sim.WaitForLog("neither a logout request nor a keep-alive"));
  Socket again = Socket::Tcp();
  ASSERT_EQ(again.Connect(Loopback(), sim.Port("login"), 2000), 0);
  // Uses a second connection, since the first one has carried the noise.
  EXPECT_EQ(Say(again, LoginRequest("carol", "pw")).substr(0, 10), "01,02,0000");
}

// Takes a UDP port first and then tells the simulator to use that same port, so the failure does
// not depend on which ports are free on the machine.
TEST(SimProcessTest, PortInUseIsAClearError) {
  Socket taken = Socket::Udp();
  sockaddr_in address{};  // bound without SO_REUSEADDR, so the port is taken
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = Loopback();
  // The address was zeroed, so the port is 0 and the system picks one, which LocalEndpoint reads
  // back below.
  ASSERT_EQ(bind(taken.Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  platform::Endpoint local;
  ASSERT_TRUE(taken.LocalEndpoint(&local));
  std::string port = std::to_string(local.port);
  // Started directly and not through SimProcess, whose constructor would keep polling for a ports
  // file that a failed start does not deliver.
  ChildProcess sim({TOVRA_SIM_BINARY, "--port", "dns=" + port}, {});
  // Status 1 keeps a failure to open a port apart from a bad command line, which gives 2.
  EXPECT_EQ(sim.Wait(5000), 1);
  EXPECT_NE(sim.Errors().find("cannot open the dns server on 127.0.0.1 UDP port " + port),
            std::string::npos)
      << sim.Errors();
}

// Checks only the status and the program's name in front of the message; SimOptions compares the
// full wording.
TEST(SimProcessTest, BadOptionsAreRefused) {
  const std::vector<std::string> cases[] = {
      {"--family", "ibm"},        {"--user", "nopassword"}, {"--port", "dns=70000"},
      {"--silent", "everything"}, {"--ka-interval", "0"},   {"--bogus"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {TOVRA_SIM_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess sim(argv, {});
    EXPECT_EQ(sim.Wait(5000), 2) << args[0];
    EXPECT_NE(sim.Errors().find("tovra-sim: "), std::string::npos);
  }
}

// Both signals have to lead to an orderly end. Without a handler the default action would kill the
// process, and neither the status 0 nor the closing log line would appear.
TEST(SimProcessTest, StopsCleanlyOnSigintAndSigterm) {
  for (int signal : {SIGINT, SIGTERM}) {
    SimProcess sim({"--family", "toshiba"});
    // The signal is sent only once the servers are bound, so it meets a simulator that is up and
    // running.
    ASSERT_TRUE(sim.ready());
    sim.process().Signal(signal);
    EXPECT_EQ(sim.process().Wait(5000), 0);
    // Read after Wait, since the line is written while the simulator shuts down.
    EXPECT_NE(sim.Log().find("sim       stopped"), std::string::npos) << sim.Log();
  }
}

}  // namespace
