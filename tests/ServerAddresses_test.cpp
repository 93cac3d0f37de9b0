// CheckDNS, GetLocalIP and IsLoggedIn against the fake name server and
// loopback peers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "auth/CAuthentication.h"
#include "platform/Socket.h"
#include "tests/FakeNameServer.h"
#include "tests/StubAuth.h"

namespace {

using Bytes = FakeNameServer::Bytes;

// GoogleTest builds a new fixture object for each test, so variables stored in auth, such as a
// cached address, and the query count of dns never carry over from one test to the next. The
// member order matters: env is constructed from dns and etc, so both must be declared before it,
// and they are destroyed after it.
class ServerAddresses : public ::testing::Test {
 protected:
  FakeNameServer dns;
  TempDir etc;
  ResolverEnv env{dns, etc};
  StubAuth auth;
};

/// A reply to q with the given answer records appended.
Bytes Reply(const Bytes& q, uint16_t an, const Bytes& records) {
  // The records go directly behind what ReplyStart built from the question, so the compression
  // pointers inside them must be worked out for that question's length.
  Bytes b = FakeNameServer::ReplyStart(q, an);
  b.insert(b.end(), records.begin(), records.end());
  return b;
}

// Follows one name through a lookup and then a cached call. The first call rewrites LoginName from
// the short name to the full one and stores LoginAddress; the second finds that address and must
// leave the query count at 1.
TEST_F(ServerAddresses, CheckDnsResolvesAndCaches) {
  dns.AddAddress("daslogin", "10.20.30.40");
  dns.AddAddress("daslogin", "10.20.30.41");  // a second record is not looked at
  auth.Set("LoginName", "daslogin");
  EXPECT_EQ(auth.CheckDNS("Login"), 0);
  EXPECT_STREQ(auth.StatusMessage, "Successfully resolved *Name");
  EXPECT_EQ(auth.Text("LoginName"), "daslogin.provider.test");  // the name from the answer
  EXPECT_EQ(auth.Text("LoginAddress"), "10.20.30.40");
  EXPECT_EQ(dns.QueryCount(), 1);
  // Cached from now on: no query, nothing changed.
  EXPECT_EQ(auth.CheckDNS("Login"), 0);
  EXPECT_STREQ(auth.StatusMessage, "Using cached *Address");
  EXPECT_EQ(dns.QueryCount(), 1);
}

// The presence of LoginAddress decides, not its content: text that is no address still counts as
// cached and gives 0. A caller can't take that 0 as proof of a usable address.
TEST_F(ServerAddresses, CheckDnsCachedEvenWhenEmptyOrNotAnAddress) {
  for (const char* cached : {"", "not an address"}) {
    auth.Set("LoginAddress", cached);
    auth.Set("LoginName", "daslogin");
    EXPECT_EQ(auth.CheckDNS("Login"), 0);
    EXPECT_STREQ(auth.StatusMessage, "Using cached *Address");
    // Still the short name, because the full one comes only from an answer and no query was sent.
    EXPECT_EQ(auth.Text("LoginName"), "daslogin");
    EXPECT_EQ(auth.Text("LoginAddress"), cached);
  }
  EXPECT_EQ(dns.QueryCount(), 0);
}

TEST_F(ServerAddresses, CheckDnsFailures) {
  EXPECT_EQ(auth.CheckDNS(nullptr), -1);
  EXPECT_STREQ(auth.StatusMessage, "Root variable name parameter missing");
  // Shares the result -1 with the null argument above; only StatusMessage tells the two apart.
  EXPECT_EQ(auth.CheckDNS("Protocol"), -1);
  EXPECT_STREQ(auth.StatusMessage, "*Name variable missing");
  auth.Set("ProtocolName", "nowhere");  // name error, then again as absolute
  EXPECT_EQ(auth.CheckDNS("Protocol"), -2);
  EXPECT_STREQ(auth.StatusMessage, "Error trying to resolve *Name");
  // A failed lookup must leave no address behind, since the next call would take whatever is
  // stored as cached and report success.
  EXPECT_EQ(auth.Find("ProtocolAddress"), nullptr);
  EXPECT_EQ(auth.Text("ProtocolName"), "nowhere");
}

TEST_F(ServerAddresses, CnameThenAddressGivesTheCanonicalName) {
  // The pointers count from the start of the message. The question's name takes 21 bytes from
  // offset 12, its type and class 4 more, so the first record starts at 37. Its 12 bytes up to
  // RDLENGTH put the target name at 49, which is 0x31.
  dns.AddRaw("alias", [](const Bytes& q) {
    // The question's name is at 12 ("alias.provider.test"); "provider" at 18.
    return Reply(q, 2,
                 {
                     0xC0, 0x0C,                        // owner: alias.provider.test
                     0x00, 0x05, 0x00, 0x01,            // CNAME IN
                     0x00, 0x00, 0x00, 0x3C,            // TTL 60
                     0x00, 0x08,                        // RDLENGTH 8
                     0x05, 'c',  'a',  'n',  'o', 'n',  // "canon"
                     0xC0, 0x12,                        // + provider.test
                     0xC0, 0x31,                        // owner: canon.provider.test (offset 49)
                     0x00, 0x01, 0x00, 0x01,            // A IN
                     0x00, 0x00, 0x00, 0x3C,            // TTL 60
                     0x00, 0x04,                        // RDLENGTH 4
                     0x0A, 0x00, 0x00, 0x05,            // 10.0.0.5
                 });
  });
  auth.Set("StatusName", "alias");
  EXPECT_EQ(auth.CheckDNS("Status"), 0);
  EXPECT_EQ(auth.Text("StatusName"), "canon.provider.test");
  EXPECT_EQ(auth.Text("StatusAddress"), "10.0.0.5");
}

// One row of the table below: the reply to serve for "srv" and the state expected after CheckDNS.
// Rows are filled by position, so a new field in the middle would shift the values behind it.
struct AnswerCase {
  const char* label;
  uint16_t an;
  // Raw bytes whose pointers are fixed to the question srv.provider.test. Its name runs from 12 to
  // 30 and the question ends at 34, so the first record starts at 35 and its data at 47 (0x2F).
  // Pointer 0x0C is the whole name, 0x10 is provider.test. Another question name would need new
  // offsets.
  Bytes records;
  // 0 when an address was stored, -2 when resolving failed, -3 when a reply came but gave no
  // usable address.
  int result;
  const char* name;     // LogoutName afterwards
  const char* address;  // LogoutAddress afterwards, nullptr: absent
};

TEST_F(ServerAddresses, WhichAnswerCounts) {
  const AnswerCase cases[] = {
      // An alias of itself: a loop says neither yes nor no.
      {"only a CNAME",
       1,
       {0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x02, 0xC0, 0x0C},
       -2,
       "srv",
       nullptr},
      {"no answer", 0, {}, -3, "srv", nullptr},
      {"0.0.0.0 replaces the name",
       1,
       {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 0x00, 0x00, 0x00,
        0x00},
       -3,
       "srv.provider.test",
       nullptr},
      {"CLASS is not looked at",
       1,
       {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 0x0A, 0x00, 0x00,
        0x01},
       0,
       "srv.provider.test",
       "10.0.0.1"},
      {"RDLENGTH 5 is no address record",
       1,
       {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x05, 0x0A, 0x00, 0x00,
        0x01, 0x00},
       -3,
       "srv",
       nullptr},
      {"a short record is skipped for the next",
       2,
       {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x02, 0x0A, 0x00, 0xC0,
        0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 0x0A, 0x00, 0x00, 0x02},
       0,
       "srv.provider.test",
       "10.0.0.2"},
      {"control bytes in the owner name",
       1,
       {0x04, 0x1B, '[',  '2',  'J',  // ESC [ 2 J
        0x00,                         // root
        0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 0x0A, 0x00, 0x00, 0x03},
       -3,
       "srv",
       nullptr},
      {"a blank in the owner name",
       1,
       {0x03, 'a', ' ', 'b', 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 0x0A,
        0x00, 0x00, 0x03},
       -3,
       "srv",
       nullptr},
      {"a dot inside a label",
       1,
       {0x03, 'a', '.', 'b', 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 0x0A,
        0x00, 0x00, 0x03},
       -3,
       "srv",
       nullptr},
      // The alias's target owns the address, and its name is stored.
      {"an underscore and a hyphen are fine",
       2,
       {0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x08,
        0x03, 'a',  '_',  'b',  0x02, 'c',  '-',  0x00, 0xC0, 0x2F, 0x00, 0x01,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 0x0A, 0x00, 0x00, 0x04},
       0,
       "a_b.c-",
       "10.0.0.4"},
      // Only the question's name and its chain count.
      {"an address of another name",
       1,
       {0x03, 'a',  '_',  'b',  0x02, 'c',  '-',  0x00, 0x00, 0x01, 0x00,
        0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 0x0A, 0x00, 0x00, 0x04},
       -3,
       "srv",
       nullptr},
      {"a CNAME to a name without an address",
       2,
       {0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04,
        0x01, 'x',  0xC0, 0x10, 0x03, 'o',  't',  'h',  0x00, 0x00, 0x01, 0x00,
        0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 0x0A, 0x00, 0x00, 0x05},
       -3,
       "srv",
       nullptr},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes records = c.records;
    uint16_t an = c.an;
    // A server, directory, resolver setup and StubAuth of its own for each row, because an address
    // stored by one row would make the next return from the cache without asking. ResolverEnv
    // takes the server and the directory, so it comes after both.
    FakeNameServer server;
    // Captures copies, so the handler doesn't refer to the loop's variables.
    server.AddRaw("srv", [records, an](const Bytes& q) { return Reply(q, an, records); });
    TempDir dir;
    ResolverEnv here(server, dir);
    StubAuth a;
    a.Set("LogoutName", "srv");
    EXPECT_EQ(a.CheckDNS("Logout"), c.result);
    EXPECT_STREQ(a.StatusMessage, c.result == 0    ? "Successfully resolved *Name"
                                  : c.result == -2 ? "Error trying to resolve *Name"
                                                   : "Unable to obtain an address for *Name");
    EXPECT_EQ(a.Text("LogoutName"), c.name);
    if (c.address) EXPECT_EQ(a.Text("LogoutAddress"), c.address);
    else EXPECT_EQ(a.Find("LogoutAddress"), nullptr);
  }
}

// Walks one object through missing data, success and failure, so the order of the steps matters:
// the later checks rely on the LocalAddress stored by the successful call.
TEST_F(ServerAddresses, GetLocalIp) {
  auth.Set("TestLocalAddress", "127.0.0.1");
  EXPECT_EQ(auth.GetLocalIP(), -1);  // no TestLocalPort
  EXPECT_STREQ(auth.StatusMessage, "Required data missing");
  auth.Set("TestLocalPort", 6284);
  // The test opens no listener on 6284 and still expects success. The result is the local end of
  // the route to TestLocalAddress, which for loopback is 127.0.0.1.
  EXPECT_EQ(auth.GetLocalIP(), 0);
  EXPECT_STREQ(auth.StatusMessage, "Successfully determined local IP address");
  EXPECT_EQ(auth.Text("LocalAddress"), "127.0.0.1");
  auth.Set("TestLocalAddress", "not an address");
  EXPECT_EQ(auth.GetLocalIP(), -3);
  EXPECT_STREQ(auth.StatusMessage, "Failed to connect to TestLocalAddress");
  // The earlier address survives the failure, so only the return value tells whether LocalAddress
  // is current.
  EXPECT_EQ(auth.Text("LocalAddress"), "127.0.0.1");  // kept
  // The port is still set here, so this checks the other half of the precondition: either variable
  // missing gives -1.
  auth.Delete("TestLocalAddress");
  EXPECT_EQ(auth.GetLocalIP(), -1);
}

TEST_F(ServerAddresses, ServerEndpointReadsAddressAndPort) {
  struct Case {
    const char* address;  // nullptr: no LoginAddress
    int port;             // -1: no LoginPort
    int result;
    // Expected even on failure: 0 with -1, also when only the address is missing and a port of
    // 7283 is set, but the real port with -2.
    uint16_t port_out;
  };
  // In the second row 65536 + 80 is 65616, whose low 16 bits are 80.
  const Case cases[] = {
      {"10.1.2.3", 7283, 0, 7283},
      {"10.1.2.3", 65536 + 80, 0, 80},  // the low 16 bits, as every
                                        // port is read
      {"10.1.2.3", -1, -1, 0},
      {nullptr, 7283, -1, 0},
      {nullptr, -1, -1, 0},
      {"10.1.2", 7283, -2, 7283},  // not dotted-decimal: the port still comes
      {"", 7283, -2, 7283},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address ? c.address : "(none)") + ":" + std::to_string(c.port));
    StubAuth a;
    if (c.address != nullptr) a.Set("LoginAddress", c.address);
    if (c.port != -1) a.Set("LoginPort", c.port);
    // Declared inside the loop so that a port left by an earlier row can't satisfy the check.
    platform::Endpoint out;
    EXPECT_EQ(a.ServerEndpoint("Login", &out), c.result);
    EXPECT_EQ(out.port, c.port_out);
    // The address is compared only on success; the failing rows have no valid dotted text to
    // compare with, and c.address may be null.
    if (c.result == 0) {
      EXPECT_EQ(platform::FormatIPv4(out.address), c.address);
    }
  }
  // With both arguments null the call must return -1 without writing through the output pointer.
  EXPECT_EQ(auth.ServerEndpoint(nullptr, nullptr), -1);
}

/// A port on 127.0.0.1 with nothing listening on it.
uint16_t ClosedPort() {
  platform::Socket s = platform::Socket::Tcp();
  platform::Endpoint local;
  // Port 0 lets the system pick a free port, so LocalEndpoint has to follow the bind to learn
  // which. EXPECT is used because the ASSERT macros return without a value and don't compile in a
  // function that returns one.
  EXPECT_TRUE(s.BindLoopback(0) && s.LocalEndpoint(&local));
  return local.port;  // bound, not listening: connects are refused
}

TEST_F(ServerAddresses, IsLoggedInProbesTheTestHost) {
  platform::Socket listener = platform::Socket::Tcp();
  platform::Endpoint local;
  // Nothing ever calls accept: the kernel completes connections to a listening socket by itself,
  // so no second thread is needed. The listener must stay open until the last probe that expects
  // 0.
  ASSERT_TRUE(listener.BindLoopback(0) && listener.Listen() && listener.LocalEndpoint(&local));
  dns.AddAddress("logintest", "127.0.0.1");
  auth.Set("TestLoginPort", static_cast<int>(local.port));
  // TestLoginName is never set here; the probe looks up "logintest" by itself and stores the full
  // name and address.
  EXPECT_EQ(auth.IsLoggedIn(), 0);
  EXPECT_STREQ(auth.StatusMessage, "User is logged in");
  EXPECT_EQ(auth.Text("TestLoginName"), "logintest.provider.test");
  EXPECT_EQ(auth.Text("TestLoginAddress"), "127.0.0.1");
  EXPECT_EQ(auth.IsLoggedIn(), 0);
  EXPECT_EQ(dns.QueryCount(), 1);  // resolved on first use only

  // A refused connection also makes the socket writable: not logged in.
  auth.Set("TestLoginPort", static_cast<int>(ClosedPort()));
  // The address is still cached from above and only the port changed, so -8 comes from the refused
  // connection and not from name resolution.
  EXPECT_EQ(auth.IsLoggedIn(), -8);
  EXPECT_STREQ(auth.StatusMessage, "User is NOT logged in");
}

TEST_F(ServerAddresses, IsLoggedInFailures) {
  EXPECT_EQ(auth.IsLoggedIn(), -1);  // logintest draws a name error
  EXPECT_STREQ(auth.StatusMessage, "Could not resolve TestLoginName");
  // Storing an address directly stands in for a successful lookup, which moves the next call past
  // the -1 above to the check for the port.
  auth.Set("TestLoginAddress", "127.0.0.1");
  auth.Delete("TestLoginPort");
  EXPECT_EQ(auth.IsLoggedIn(), -2);
  EXPECT_STREQ(auth.StatusMessage, "Required data missing");
  auth.Set("TestLoginPort", 8080);
  auth.Set("TestLoginAddress", "nonsense");
  // "nonsense" passes as a cached address, so the failure shows up only when connecting, as -5 and
  // not as the -1 of a failed lookup.
  EXPECT_EQ(auth.IsLoggedIn(), -5);
  EXPECT_STREQ(auth.StatusMessage, "Failed to connect to TestAddress");
}

}  // namespace
