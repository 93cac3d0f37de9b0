#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/DigitalDialogue.h"
#include "tests/FakeNameServer.h"

namespace {

class DigitalKeepAlive : public DigitalDialogue {
 protected:
  uint16_t LocalPort() { return static_cast<uint16_t>(Number("LocalPort")); }
  /// A Keep-Alive Request from the status server's own socket.
  void Request() { provider.SendFromStatus(LocalPort(), BuildDigitalPacket(11, {})); }
  /// A datagram to the keep-alive port from another socket of 127.0.0.1.
  void SendFromElsewhere(const Bytes& datagram) {
    platform::Socket other = platform::Socket::Udp();
    ASSERT_TRUE(other.BindLoopback(0));
    ASSERT_EQ(
        other.SendTo(datagram.data(), datagram.size(), platform::LoopbackAddress(), LocalPort()),
        static_cast<long>(datagram.size()));
  }
  /// Nothing was answered so far: a request now gets the first reply the
  /// status server sees, as any earlier one would arrive ahead of it.
  void ExpectOnlyTheNextRequestAnswered() {
    auth.Set("Sequence", 41);
    Request();
    EXPECT_EQ(auth.DoKA(), 0);
    EXPECT_STREQ(auth.StatusMessage, "Keep-Alive packet sent successfully");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      DigitalRecord r = provider.Record();
      if (!r.keepalive_sequences.empty() && r.keepalive_sequences.back() == 42) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reply to 42 never came";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(provider.Record().keepalive_sequences, (std::vector<uint32_t>{42}));
    EXPECT_EQ(provider.Record().keepalive_replies.size(), 1u);
  }
};

TEST_F(DigitalKeepAlive, NeedsTheSocketOfALogin) {
  EXPECT_EQ(auth.DoKA(), -1);
  EXPECT_STREQ(auth.StatusMessage, "Keep-Alive socket is not initialized");
}

TEST_F(DigitalKeepAlive, NothingWaitingSendsNothing) {
  LogIn();
  EXPECT_EQ(auth.DoKA(), 0);
  EXPECT_STREQ(auth.StatusMessage, "Timeout while waiting for Keep-Alive\n");
  EXPECT_EQ(Number("Sequence"), 0);
  EXPECT_TRUE(provider.Record().keepalive_replies.empty());
}

TEST_F(DigitalKeepAlive, AnswersWithTheNextSequenceNumberAndAVerifiedDigest) {
  LogIn();
  Request();
  EXPECT_EQ(auth.DoKA(), 0);
  EXPECT_STREQ(auth.StatusMessage, "Keep-Alive packet sent successfully");
  EXPECT_EQ(Number("Sequence"), 1);
  ASSERT_TRUE(provider.WaitForKeepAliveReplies(1, 2000));
  DigitalRecord r = provider.Record();
  EXPECT_EQ(r.keepalive_sequences, (std::vector<uint32_t>{1}));
  EXPECT_EQ(r.keepalive_digests_checked, 1);
  EXPECT_EQ(r.keepalive_digests_wrong, 0);
  EXPECT_EQ(r.keepalive_reply_ports[0], LocalPort());
  // Parameter order and the fixed size of a reply.
  const Bytes& reply = r.keepalive_replies[0];
  ASSERT_EQ(reply.size(), 42u);
  const Bytes head = {
      0x00, 0x0C,              // type 12, Keep-Alive Reply
      0x00, 0x2A,              // length 42
      0x00, 0x00, 0x00, 0x00,  // two zero words
      0x00, 0x0A, 0x00, 0x06,  // parameter 10, status, length 6
      0x00, 0x00,              //   0
      0x00, 0x13, 0x00, 0x14,  // parameter 19, digest, length 20
  };
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 18), head);
  const Bytes tail = {
      0x00, 0x0D, 0x00, 0x08,  // parameter 13, sequence, length 8
      0x00, 0x00, 0x00, 0x01,  //   1
  };
  EXPECT_EQ(Bytes(reply.end() - 8, reply.end()), tail);

  auth.Set("Sequence", 41);
  Request();
  EXPECT_EQ(auth.DoKA(), 0);
  EXPECT_EQ(Number("Sequence"), 42);
  ASSERT_TRUE(provider.WaitForKeepAliveReplies(2, 2000));
  EXPECT_EQ(provider.Record().keepalive_sequences.back(), 42u);
}

// What one call writes to the debug log: a request counted, dumped and
// answered; nothing waiting; a datagram that is no whole packet (counted, not
// dumped); a packet of the wrong type (dumped).
TEST_F(DigitalKeepAlive, DebugEntriesOfEachOutcome) {
  LogIn();
  const Bytes cut = {0x00, 0x0B, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};  // length 20, 16 sent
  struct Case {
    const char* what;
    Bytes datagram;  // empty: none sent
    std::vector<std::string> entries;
  } cases[] = {
      {"request",
       BuildDigitalPacket(11, {}),
       {"Recieve Packet rc=8", "Packet Data", "Send Packet rc=42", "Packet Data",
        "Keep-Alive packet sent successfully"}},
      {"nothing", {}, {"Timeout while waiting for Keep-Alive"}},
      {"cut short", cut, {"Recieve Packet rc=16", "Keep-Alive packet was not valid"}},
      {"type 12",
       BuildDigitalPacket(12, {}),
       {"Recieve Packet rc=8", "Packet Data", "Keep-Alive packet message type not correct"}},
  };
  for (const Case& c : cases) {
    if (!c.datagram.empty()) provider.SendFromStatus(LocalPort(), c.datagram);
    MemoryLog own;
    auth.LogFile = own.file();
    auth.DoKA();
    auth.LogFile = log.file();
    EXPECT_EQ(LogEntries(own.Text()), c.entries) << c.what;
  }
  MemoryLog own;
  auth.LogFile = own.file();
  auth.DoKA();
  auth.LogFile = log.file();
  // This message carries its own newline, and the log adds one.
  EXPECT_NE(own.Text().find(" - Timeout while waiting for Keep-Alive\n\n"), std::string::npos);
}

TEST_F(DigitalKeepAlive, QueuedRequestsAreAnsweredOnePerCall) {
  DigitalScript s;
  s.hash_method = 0;  // the clear password in the digest input
  s.keepalives_after_login = 3;
  provider.SetScript(s);
  LogIn();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(auth.DoKA(), 0) << i;
  EXPECT_EQ(auth.DoKA(), 0);
  EXPECT_STREQ(auth.StatusMessage, "Timeout while waiting for Keep-Alive\n");
  ASSERT_TRUE(provider.WaitForKeepAliveReplies(3, 2000));
  DigitalRecord r = provider.Record();
  EXPECT_EQ(r.keepalive_sequences, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(r.keepalive_digests_checked, 3);
  EXPECT_EQ(r.keepalive_digests_wrong, 0);
}

TEST_F(DigitalKeepAlive, RepliesGoToStatusPortWhateverTheSourcePort) {
  LogIn();
  SendFromElsewhere(BuildDigitalPacket(11, {}));
  EXPECT_EQ(auth.DoKA(), 0);
  ASSERT_TRUE(provider.WaitForKeepAliveReplies(1, 2000));
  EXPECT_EQ(provider.Record().keepalive_digests_wrong, 0);
}

TEST_F(DigitalKeepAlive, InvalidDatagramsAreNotAnswered) {
  LogIn();
  struct Case {
    const char* what;
    Bytes datagram;
    int result;
    const char* message;
  } cases[] = {
      {"type 12", BuildDigitalPacket(12, {}), -6, "Keep-Alive packet message type not correct"},
      {"type 5", BuildDigitalPacket(5, {{10, U16Bytes(0)}}), -6,
       "Keep-Alive packet message type not correct"},
      {"length says 20, 16 arrive",
       {0x00, 0x0B,              // type 11
        0x00, 0x14,              // length 20
        0x00, 0x00, 0x00, 0x00,  // two zero words
        0x00, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00},
       -5,
       "Keep-Alive packet was not valid"},
      {"length field cut short", {0x00, 0x0B, 0x00}, -5, "Keep-Alive packet was not valid"},
      {"length 0xFFFF",
       {0x00, 0x0B,               // type 11
        0xFF, 0xFF,               // length 65535
        0x00, 0x00, 0x00, 0x00},  // two zero words
       -5,
       "Keep-Alive packet was not valid"},
  };
  for (const Case& c : cases) {
    provider.SendFromStatus(LocalPort(), c.datagram);
    EXPECT_EQ(auth.DoKA(), c.result) << c.what;
    EXPECT_STREQ(auth.StatusMessage, c.message) << c.what;
    EXPECT_EQ(Number("Sequence"), 0) << c.what;
  }
  // Only the status server may ask: a request from any other address is
  // consumed and not answered.
  auth.Set("StatusAddress", "127.0.0.2");
  Request();
  EXPECT_EQ(auth.DoKA(), -5);
  EXPECT_EQ(Number("Sequence"), 0);
  EXPECT_EQ(auth.DoKA(), 0);  // it is gone from the queue
  auth.Set("StatusAddress", "127.0.0.1");
  EXPECT_EQ(auth.DoKA(), 0);  // the kernel's filter takes the address back
  ExpectOnlyTheNextRequestAnswered();
}

TEST_F(DigitalKeepAlive, AHeaderOfFourBytesWhoseLengthSaysFourIsARequest) {
  LogIn();
  provider.SendFromStatus(LocalPort(), {0x00, 0x0B,    // type 11
                                        0x00, 0x04});  // length 4: all that was sent
  EXPECT_EQ(auth.DoKA(), 0);
  EXPECT_STREQ(auth.StatusMessage, "Keep-Alive packet sent successfully");
  EXPECT_EQ(Number("Sequence"), 1);
  EXPECT_TRUE(provider.WaitForKeepAliveReplies(1, 2000));
}

TEST_F(DigitalKeepAlive, UnusableSessionDataIsMissingData) {
  LogIn();
  const std::string good_nonce = Text("Nonce");
  const std::string padded = good_nonce + "     ";  // 52 characters: one too many
  struct Case {
    const char* variable;
    const char* text;  // nullptr: removed
  } cases[] = {
      {"Nonce", nullptr},
      {"Nonce", "01 23 45"},
      {"Nonce", "01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 1G"},
      {"Nonce", "01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10 11"},
      {"Nonce", padded.c_str()},
      {"HashMethod", nullptr},
      {"StatusPort", nullptr},
      {"Sequence", nullptr},
      {"Password", nullptr},
  };
  for (const Case& c : cases) {
    DigitalDialogue::SetUp();  // restore every variable the fixture points
    auth.Set("Nonce", good_nonce.c_str());
    auth.Set("HashMethod", 1);
    auth.Set("Sequence", 0);
    auth.Set("Password", "secret");
    if (c.text == nullptr) auth.Delete(c.variable);
    else auth.Set(c.variable, c.text);
    Request();
    EXPECT_EQ(auth.DoKA(), -3) << c.variable << " " << (c.text ? c.text : "removed");
    EXPECT_STREQ(auth.StatusMessage, "Required data missing for Keep-Alive");
  }
  // None of them was answered, and each left its request waiting: a sound
  // session answers them one by one.
  auth.Set("Nonce", "1 23 45 67 89 ab cd ef fe dc ba 98 76 54 32 10");  // the same bytes
  auth.Set("Sequence", 0);
  auth.Set("Password", "secret");
  EXPECT_EQ(auth.DoKA(), 0);
  EXPECT_STREQ(auth.StatusMessage, "Keep-Alive packet sent successfully");
  ASSERT_TRUE(provider.WaitForKeepAliveReplies(1, 2000));
  EXPECT_EQ(provider.Record().keepalive_digests_wrong, 0);

  // The longest clear password fits; one more character does not.
  auth.Set("HashMethod", 0);
  auth.Set("Password", std::string(491, 'p').c_str());
  EXPECT_EQ(auth.DoKA(), -3);
}

TEST_F(DigitalKeepAlive, StatusServerIsLookedUpOnlyWhenItsAddressIsMissing) {
  FakeNameServer dns;  // every name draws a name error
  TempDir etc;
  ResolverEnv env(dns, etc);
  LogIn();
  auth.Set("StatusName", "elsewhere");
  EXPECT_EQ(auth.DoKA(), 0);
  EXPECT_EQ(dns.QueryCount(), 0);

  auth.Delete("StatusAddress");
  EXPECT_EQ(auth.DoKA(), -2);
  EXPECT_STREQ(auth.StatusMessage, "Unable to locate StatusAddress");
  EXPECT_GE(dns.QueryCount(), 1);
}

// A logout whose status was refused still replaced the challenge: the
// keep-alives that follow prove the password against the logout's nonce.
TEST_F(DigitalKeepAlive, RefusedLogoutChallengeIsUsedAfterwards) {
  LogIn();
  DigitalScript s;
  s.nonce = Bytes(16, 0x5A);
  s.logout_status = 201;
  provider.SetScript(s);
  EXPECT_EQ(auth.Logout(), -4);
  EXPECT_EQ(Text("Nonce"), "5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A");
  Request();
  EXPECT_EQ(auth.DoKA(), 0);
  ASSERT_TRUE(provider.WaitForKeepAliveReplies(1, 2000));
  EXPECT_EQ(provider.Record().keepalive_digests_wrong, 0);
}

}  // namespace

namespace {

/// Sends datagram to 127.0.0.1:port from a socket bound to `from` (of 127/8).
void SendFrom(const char* from, uint16_t port, const Bytes& datagram) {
  platform::Socket s = platform::Socket::Udp();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_TRUE(platform::ParseIPv4(from, &sa.sin_addr.s_addr));
  ASSERT_EQ(bind(s.Fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(s.SendTo(datagram.data(), datagram.size(), platform::LoopbackAddress(), port),
            static_cast<long>(datagram.size()));
}

}  // namespace

// Junk ahead of the status server's request (requests from another address,
// datagrams of the status server that are no request) is dropped within the
// same call: it must not cost an interval each.
TEST_F(DigitalKeepAlive, JunkAheadOfTheRequestDoesNotDelayTheAnswer) {
  LogIn();
  for (int i = 0; i < 10; ++i) SendFrom("127.0.0.2", LocalPort(), BuildDigitalPacket(11, {}));
  provider.SendFromStatus(LocalPort(), BuildDigitalPacket(12, {}));
  provider.SendFromStatus(LocalPort(), {0x00, 0x0B, 0x00});
  Request();
  ASSERT_EQ(auth.KeepAliveSocket.WaitReadable(2000), 1);
  EXPECT_EQ(auth.DoKA(), 0);
  EXPECT_STREQ(auth.StatusMessage, "Keep-Alive packet sent successfully");
  EXPECT_EQ(Number("Sequence"), 1);
  ASSERT_TRUE(provider.WaitForKeepAliveReplies(1, 2000));
  EXPECT_EQ(provider.Record().keepalive_digests_wrong, 0);
}

// A call looks only at what was queued when it began: a flood that refills
// the queue as fast as it is read cannot keep it (and the lock) busy.
TEST_F(DigitalKeepAlive, AFloodCannotHoldTheCall) {
  LogIn();
  std::atomic<bool> stop{false};
  const uint16_t port = LocalPort();
  std::thread flood([&] {
    const Bytes junk = BuildDigitalPacket(11, {});
    platform::Socket s = platform::Socket::Udp();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    platform::ParseIPv4("127.0.0.2", &sa.sin_addr.s_addr);
    bind(s.Fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    while (!stop) s.SendTo(junk.data(), junk.size(), platform::LoopbackAddress(), port);
  });
  ASSERT_EQ(auth.KeepAliveSocket.WaitReadable(2000), 1);
  // Each call returns: with junk dropped, or with nothing if the flood's
  // thread had not run since the last call.
  for (int i = 0; i < 3; ++i) {
    const int rc = auth.DoKA();
    EXPECT_TRUE(rc == -5 || rc == 0) << i << ": " << rc;
  }
  stop = true;
  flood.join();
  EXPECT_EQ(Number("Sequence"), 0);
}

// What came while no one was logged in is gone before the next session's
// first request, and a request of an ended session is never answered.
TEST_F(DigitalKeepAlive, LoginAndLogoutEmptyTheQueue) {
  LogIn();
  ASSERT_EQ(auth.Logout(), 0);
  for (int i = 0; i < 20; ++i) SendFrom("127.0.0.2", LocalPort(), BuildDigitalPacket(11, {}));
  ASSERT_EQ(auth.KeepAliveSocket.WaitReadable(2000), 1);
  LogIn();
  EXPECT_EQ(auth.DoKA(), 0);
  EXPECT_STREQ(auth.StatusMessage, "Timeout while waiting for Keep-Alive\n");

  Request();
  ASSERT_EQ(auth.KeepAliveSocket.WaitReadable(2000), 1);
  ASSERT_EQ(auth.Logout(), 0);
  EXPECT_EQ(auth.DoKA(), 0);
  EXPECT_STREQ(auth.StatusMessage, "Timeout while waiting for Keep-Alive\n");
  EXPECT_EQ(Number("Sequence"), 0);
  LogIn();
  ExpectOnlyTheNextRequestAnswered();
}
