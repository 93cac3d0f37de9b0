#include <gtest/gtest.h>

#include <string>

#include "tests/DigitalDialogue.h"
#include "tests/FakeNameServer.h"

namespace {

using DigitalNegotiation = DigitalDialogue;

// The request that the default settings produce.
const Bytes kDefaultProtocolRequest = {
    0x00, 0x01,              // type 1, Protocol Request
    0x00, 0x29,              // length 41
    0x00, 0x00, 0x00, 0x00,  // two zero words
    0x00, 0x03, 0x00, 0x06,  // parameter 3, client version, length 6
    0x00, 0x0B,              //   11
    0x00, 0x04, 0x00, 0x0E,  // parameter 4, operating system name, length 14
    'W',  'i',  'n',  'd',  'o',  'w',  's',
    ' ',  '9',  '5',  0x00, 0x05, 0x00, 0x07,  // parameter 5, operating system version, length 7
    '4',  '.',  '0',  0x00, 0x01, 0x00, 0x06,  // parameter 1, protocol number, length 6
    0x00, 0x01,                                //   1
};

TEST_F(DigitalNegotiation, MissingLoginPortNegotiatesAndKeepsTheCachedAddress) {
  auth.Delete("LoginPort");
  LogIn();
  DigitalRecord r = provider.Record();
  ASSERT_EQ(r.protocol_requests.size(), 1u);
  EXPECT_EQ(r.protocol_requests[0], kDefaultProtocolRequest);
  EXPECT_EQ(Text("LoginName"), "daslogin.test");
  EXPECT_EQ(Number("LoginPort"), provider.login_port());
  EXPECT_EQ(Text("LoginAddress"), "127.0.0.1");
  EXPECT_EQ(r.login_packets.size(), 2u);
  std::string text = log.Text();
  EXPECT_NE(text.find("Protocol negotiation was successful\n"), std::string::npos);
  EXPECT_NE(text.find("Using cached *Address\n"), std::string::npos);

  // With address and port known, no further negotiation.
  LogIn();
  EXPECT_EQ(provider.Record().protocol_requests.size(), 1u);
}

// Each script departs from the defaults in one respect, so the result names the stage that failed:
// -6 for the reception, -7 for the packet type, -8 for the status and -9 for an absent or unusable
// host name or port.
TEST_F(DigitalNegotiation, ResponseFailures) {
  struct Case {
    const char* what;
    DigitalScript script;
    int result;
    const char* message;
  } cases[] = {
      {"status 302",
       [] {
         DigitalScript s;
         s.protocol_status = 302;
         return s;
       }(),
       -8, "Protocol negotiation failed"},
      {"status 301",
       [] {
         DigitalScript s;
         s.protocol_status = 301;
         return s;
       }(),
       -8, "Client version is not valid"},
      {"no status",
       [] {
         DigitalScript s;
         s.protocol_omit_status = true;
         return s;
       }(),
       -8, "Unknown status code"},
      {"type 5",
       [] {
         DigitalScript s;
         s.protocol_reply_type = 5;
         return s;
       }(),
       -7, "Response from protocol server not correct"},
      {"no parameter 15",
       [] {
         DigitalScript s;
         s.protocol_omit_login_port = true;
         return s;
       }(),
       -9, "Login server parameters missing from protocol negotiation response"},
      {"control bytes in the host name",
       [] {
         DigitalScript s;
         // The hex escape ends at the bracket, which is no hex digit, so the name holds a single
         // ESC byte followed by plain text.
         s.login_host = "evil\x1b[2J.test";
         return s;
       }(),
       -9, "Login server parameters missing from protocol negotiation response"},
      {"empty host name",
       [] {
         DigitalScript s;
         s.login_host = "";
         return s;
       }(),
       -9, "Login server parameters missing from protocol negotiation response"},
      {"split reply",
       [] {
         DigitalScript s;
         s.protocol_split_reply = true;
         return s;
       }(),
       -6, "Error while recieving response from protocol server"},
  };
  for (const Case& c : cases) {
    provider.SetScript(c.script);
    // Set afresh for each case, these values reveal a partial update. Without parameter 15, for
    // example, the host name alone must not be stored.
    auth.Set("LoginName", "unchanged");
    auth.Set("LoginPort", 7);
    EXPECT_EQ(auth.NegotiateProtocol(), c.result) << c.what;
    EXPECT_STREQ(auth.StatusMessage, c.message) << c.what;
    EXPECT_EQ(Text("LoginName"), "unchanged") << c.what;
    EXPECT_EQ(Number("LoginPort"), 7) << c.what;
  }

  // Through Login the failure is reported as the login server not found.
  DigitalScript s;
  s.protocol_status = 302;
  provider.SetScript(s);
  // The loop left LoginPort at 7, with which Login would skip the negotiation. The -8 from inside
  // then comes out of Login as -4.
  auth.Delete("LoginPort");
  EXPECT_EQ(auth.Login("alice", "secret"), -4);
  EXPECT_NE(log.Text().find("Failed to locate login server\n"), std::string::npos);
}

// The request's count and dump, the reply's count and dump, the outcome; a
// reply cut short is counted but never dumped.
TEST_F(DigitalNegotiation, DebugEntriesInOrder) {
  // The whole reply has 37 bytes: 8 of header, 6 for the status, 4 + 13 for "daslogin.test" and 6
  // for the port. The split one delivers 18 of them, so another default host name would change
  // these counts.
  struct Case {
    bool split;
    int result;
    std::vector<std::string> entries;  // after CheckDNS's own
  } cases[] = {
      {false,
       0,
       {"Send Packet rc=41", "Packet Data", "Recieve Packet rc=37", "Packet Data",
        "Protocol negotiation was successful"}},
      {true,
       -6,
       {"Send Packet rc=41", "Packet Data", "Recieve Packet rc=18",
        "Error while recieving response from protocol server"}},
  };
  for (const Case& c : cases) {
    DigitalScript s;
    s.protocol_split_reply = c.split;
    provider.SetScript(s);
    MemoryLog own;
    auth.LogFile = own.file();
    EXPECT_EQ(auth.NegotiateProtocol(), c.result) << c.split;
    // Put back before own is destroyed at the end of the pass, and before the ASSERT below, which
    // leaves the function when it fails.
    auth.LogFile = log.file();
    std::vector<std::string> entries = LogEntries(own.Text());
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(std::vector<std::string>(entries.begin() + 1, entries.end()), c.entries) << c.split;
  }
}

TEST_F(DigitalNegotiation, SilentProtocolServerIsBoundedByServerTimeout) {
  DigitalScript s;
  s.protocol_silent = true;
  platform::SteppedClock clock;
  platform::ScopedClock installed(clock);
  s.on_silence = [&clock] { clock.PeerSilent(); };
  provider.SetScript(s);
  auth.Set("ServerTimeout", 1);
  const long long start = clock.MonotonicMs();
  EXPECT_EQ(auth.NegotiateProtocol(), -6);
  EXPECT_EQ(clock.MonotonicMs() - start, 1000);
  EXPECT_STREQ(auth.StatusMessage, "Error while recieving response from protocol server");
}

TEST_F(DigitalNegotiation, MissingSettingsAndRefusedConnection) {
  auth.Delete("OSName");
  EXPECT_EQ(auth.NegotiateProtocol(), -2);
  EXPECT_STREQ(auth.StatusMessage, "Required data missing for protocol negotiation");
  // OSName has to be back first, or the -2 for missing data would hide the -4 for the failed
  // connection.
  auth.Set("OSName", "Windows 95");
  auth.Set("ProtocolAddress", "not an address");
  EXPECT_EQ(auth.NegotiateProtocol(), -4);
  EXPECT_STREQ(auth.StatusMessage, "Unable to connect to protocol server");
  EXPECT_TRUE(provider.Record().protocol_requests.empty());
}

// Unsetting LoginAddress makes the next login negotiate again and resolve
// the login server's name that the protocol server gave.
TEST_F(DigitalNegotiation, UnsetLoginAddressNegotiatesAgain) {
  FakeNameServer dns;
  dns.AddAddress("daslogin.test", "127.0.0.1");
  TempDir etc;
  // Declared last and so destroyed first, while the name server and directory it was given still
  // exist.
  ResolverEnv env(dns, etc);
  auth.Delete("LoginAddress");
  LogIn();
  EXPECT_EQ(provider.Record().protocol_requests.size(), 1u);
  EXPECT_EQ(Text("LoginAddress"), "127.0.0.1");
  // The number of queries per look-up is up to the resolver, so later checks compare with this
  // count instead of a fixed one.
  int queries = dns.QueryCount();
  EXPECT_GE(queries, 1);

  LogIn();  // address and port cached: neither negotiation nor look-up
  EXPECT_EQ(provider.Record().protocol_requests.size(), 1u);
  EXPECT_EQ(dns.QueryCount(), queries);

  auth.Delete("LoginAddress");
  LogIn();
  EXPECT_EQ(provider.Record().protocol_requests.size(), 2u);
  EXPECT_GT(dns.QueryCount(), queries);
  EXPECT_EQ(provider.Record().digests_wrong, 0);
  for (const std::string& name : dns.QueriedNames()) {
    // A search backwards from position 0 can match only at the start, which makes this a prefix
    // test that tolerates a suffix added to the name.
    EXPECT_EQ(name.rfind("daslogin.test", 0), 0u) << name;  // ProtocolAddress stays cached
  }
}

}  // namespace
