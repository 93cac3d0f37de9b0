#include "methods/CAuthToshiba.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/Clock.h"
#include "tests/FakeToshibaProvider.h"

namespace {

// A message as the wire carries it: the text and its terminating zero byte.
std::string Z(const std::string& text) { return text + '\0'; }

// The text has 32 characters, so 33 bytes go out with the zero byte, although the length field
// says 75.
const std::string kVersionMessage =
    Z("02,"        // message code
      "03,"        // second code
      "0000,"      // fixed field
      "00000075,"  // length field (fixed text, not the real length)
      "OS2     ,"  // client system, padded to 8
      "0 ,");      // client version
const std::string kCompletionMessage =
    Z("03,"          // message code
      "02,"          // second code
      "0000,"        // fixed field
      "00000021,");  // length field
// Here the length field is true: 37 characters and the zero byte make 38.
const std::string kLogoutRequest =
    Z("00,"                  // message code
      "01,"                  // second code
      "0000,"                // fixed field
      "00000038,"            // length field
      "127.0.0.1       ,");  // local address, padded to 16
// Differs from the logout request only in its two codes.
const std::string kKeepAlive =
    Z("99,"                  // message code
      "03,"                  // second code
      "0000,"                // fixed field
      "00000038,"            // length field
      "127.0.0.1       ,");  // local address, padded to 16

// Returns 0 when the socket has no readable local endpoint, a value no bound socket has as its
// port.
uint16_t SocketPort(const platform::Socket& s) {
  platform::Endpoint e;
  return s.LocalEndpoint(&e) ? e.port : 0;
}

// Each test gets a fresh provider and client. The provider is declared first and so destroyed
// last, which keeps it alive for as long as the client exists.
class ToshibaTest : public ::testing::Test {
 protected:
  void SetUp() override { provider.PointAt(&toshiba); }

  int Login(const char* user = "bob", const char* password = "secret") {
    return toshiba.Login(user, password);
  }
  // The copy into a std::string makes EXPECT_EQ compare the text; on the raw member it would
  // compare pointers.
  std::string Status() const { return toshiba.StatusMessage; }

  FakeToshibaProvider provider;
  CAuthToshiba toshiba;
};

TEST_F(ToshibaTest, LoginSendsTheThreeMessagesByteForByte) {
  struct Case {
    const char* user;
    const char* password;
    std::string request;
  } cases[] = {
      {"bob", "secret",
       Z("01,"                // message code
         "01,"                // second code
         "0000,"              // fixed field
         "00000065,"          // length field
         "bob     ,"          // user name, padded to 8
         "secret  ,"          // password, padded to 8
         "127.0.0.1       ,"  // local address, padded to 16
         "WIN-95  ,")},       // client system
      {"abcdefghij", "pw",
       Z("01,"                // message code
         "01,"                // second code
         "0000,"              // fixed field
         "00000065,"          // length field: unchanged by a longer name
         "abcdefghij,"        // user name, sent whole
         "pw      ,"          // password, padded to 8
         "127.0.0.1       ,"  // local address, padded to 16
         "WIN-95  ,")},       // client system
  };
  // The fixed parts and padded fields of the first request add up to 20 + 9 + 9 + 17 + 9 = 64,
  // plus the zero byte. Padding sets a minimum width and never cuts, so the ten-letter name makes
  // its field two bytes longer and the message 67.
  const size_t expected_sizes[] = {65, 67};
  for (size_t i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.user);
    // A provider and client per case keep the recorded messages and the count of closed
    // connections from adding up across cases.
    FakeToshibaProvider own;
    CAuthToshiba client;
    own.PointAt(&client);
    ASSERT_EQ(client.Login(c.user, c.password), 0);
    EXPECT_STREQ(client.StatusMessage, "Login successful");
    std::vector<std::string> sent = own.LoginMessages();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].size(), expected_sizes[i]);
    EXPECT_EQ(sent[0], c.request);
    EXPECT_EQ(sent[1].size(), 33u);
    EXPECT_EQ(sent[1], kVersionMessage);
    EXPECT_EQ(sent[2].size(), 21u);
    EXPECT_EQ(sent[2], kCompletionMessage);
    // The connection serves the login only.
    for (int wait = 0; wait < 200 && own.ClosedByClient() == 0; ++wait) {
      // The provider notices the close on its own time, so the test polls for it, for about one
      // second at most.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(own.ClosedByClient(), 1);
    // The login sends no datagram and opens no keep-alive socket.
    EXPECT_TRUE(own.Datagrams().empty());
    EXPECT_FALSE(client.KeepAliveSocket.IsOpen());
  }
}

TEST_F(ToshibaTest, LoginRefusalsEndTheDialogueWithTheirStep) {
  // Only the first ten characters of a reply decide: the text after them is ignored here, and the
  // next reply passes with nothing after them, not even a zero byte. Nine characters are too few,
  // even if they match so far.
  const ToshibaStep accepted = ToshibaStep::Reply(Z("01,02,0000,more text,"));
  const ToshibaStep version = ToshibaStep::Reply("03,01,0000");  // exactly ten bytes
  struct Case {
    const char* name;
    std::vector<ToshibaStep> script;
    int code;
    const char* message;
    size_t messages_sent;
  } cases[] = {
      {"closed before the first reply",
       {ToshibaStep::Close()},
       -6,
       "Error sending to / recieving from login server",
       1},
      {"last digit of the third field",
       {ToshibaStep::Reply(Z("01,02,0001,"))},
       -6,
       "Bad Username or Password",
       1},
      {"first reply shorter than ten",
       {ToshibaStep::Reply("01,02,000")},
       -6,
       "Bad Username or Password",
       1},
      {"version refused",
       {accepted, ToshibaStep::Reply(Z("03,01,0009,"))},
       -7,
       "Login server refused login client version",
       2},
      {"version reply shorter than ten",
       {accepted, ToshibaStep::Reply("03,01,000")},
       -7,
       "Login server refused login client version",
       2},
      {"closed before the version reply",
       {accepted, ToshibaStep::Close()},
       -7,
       "Login server refused login client version",
       2},
      {"completion refused",
       {accepted, version, ToshibaStep::Reply(Z("90,03,1000,"))},
       -8,
       "Login failed",
       3},
      {"completion reply shorter than ten",
       {accepted, version, ToshibaStep::Reply("90,03")},
       -8,
       "Login failed",
       3},
  };
  // The code names the step that failed: -6 for the first reply, -7 for the version and -8 for the
  // completion. Only the first step tells a lost connection from a refusal by its text. The
  // message count shows that nothing more is sent after a refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToshibaProvider own;
    CAuthToshiba client;
    own.PointAt(&client);
    own.ScriptLogin(c.script);
    EXPECT_EQ(client.Login("bob", "secret"), c.code);
    EXPECT_STREQ(client.StatusMessage, c.message);
    EXPECT_EQ(own.LoginMessages().size(), c.messages_sent);
  }
}

TEST_F(ToshibaTest, CredentialsThatDoNotFitAreRefusedBeforeAnythingIsSent) {
  // 40 + 39 characters fill the 128-byte buffer exactly, zero byte included.
  std::string user(40, 'u'), password(39, 'p');
  // Besides the two credentials the request holds 20 characters of header, two commas, 17 for the
  // address, 9 for the client system and the zero byte, 49 in all. That leaves 128 - 49 = 79 for
  // name and password.
  ASSERT_EQ(Login(user.c_str(), password.c_str()), 0);
  ASSERT_EQ(provider.LoginMessages().size(), 3u);
  EXPECT_EQ(provider.LoginMessages()[0].size(), 128u);

  struct Case {
    std::string user, password;
  } too_long[] = {{std::string(41, 'u'), password},
                  {"bob", std::string(72, 'p')},
                  {std::string(500, 'u'), "x"}};
  // The limit counts padded lengths. "bob" takes 8 characters, so 72 more for the password make
  // 80, one over the limit, although the bare lengths add up to only 75.
  for (const Case& c : too_long) {
    FakeToshibaProvider own;
    CAuthToshiba client;
    own.PointAt(&client);
    EXPECT_EQ(client.Login(c.user.c_str(), c.password.c_str()), -1);
    EXPECT_STREQ(client.StatusMessage, "Username and/or Password too long for the login request");
    EXPECT_EQ(own.Connections(), 0);
  }
}

TEST_F(ToshibaTest, LoginFailsEarlyWithoutItsData) {
  EXPECT_EQ(toshiba.Login(nullptr, "x"), -1);
  EXPECT_STREQ(toshiba.StatusMessage, "Username and/or Password missing on login");
  EXPECT_EQ(toshiba.Login("x", nullptr), -1);

  // The local address cannot be learnt.
  toshiba.Set("TestLocalAddress", "not an address");
  EXPECT_EQ(Login(), -2);
  EXPECT_EQ(Status(), "Could not determine local IP address");
  // The local address is found but the login server has no address.
  provider.PointAt(&toshiba);
  toshiba.Delete("LoginAddress");
  toshiba.Delete("LoginName");
  // A missing server address gives the same code and text as an unknown local address, so the
  // caller cannot tell the two apart.
  EXPECT_EQ(Login(), -2);
  EXPECT_EQ(Status(), "Could not determine local IP address");

  provider.PointAt(&toshiba);
  toshiba.Delete("LoginPort");
  EXPECT_EQ(Login(), -3);
  EXPECT_EQ(Status(), "Required data missing");
  EXPECT_EQ(provider.Connections(), 0);
}

TEST_F(ToshibaTest, LoginConnectFailureIsStepFive) {
  // Nothing listens on a free port, so the connect is refused.
  toshiba.Set("LoginPort", static_cast<int>(FreeTcpPort()));
  EXPECT_EQ(Login(), -5);
  EXPECT_EQ(Status(), "Failed to connect to login server");
  // An address that cannot be used counts as a failed connect (-5), not as missing data (-3),
  // because the setting is present.
  toshiba.Set("LoginAddress", "nowhere");
  EXPECT_EQ(Login(), -5);
}

TEST_F(ToshibaTest, SilentLoginServerEndsWithinServerTimeout) {
  struct Case {
    std::vector<ToshibaStep> script;
    int code;
  } cases[] = {
      {{ToshibaStep::Silent()}, -6},
      {{ToshibaStep::Reply(Z("01,02,0000,")), ToshibaStep::Silent()}, -7},
  };
  for (const Case& c : cases) {
    FakeToshibaProvider own;
    CAuthToshiba client;
    own.PointAt(&client);
    client.Set("ServerTimeout", 1);
    own.ScriptLogin(c.script);
    platform::SteppedClock clock;
    platform::ScopedClock installed(clock);
    own.OnSilence([&clock] { clock.PeerSilent(); });
    const long long start = clock.MonotonicMs();
    EXPECT_EQ(client.Login("bob", "secret"), c.code);
    EXPECT_EQ(clock.MonotonicMs() - start, 1000);
  }
}

TEST_F(ToshibaTest, ConnectThatNeverCompletesEndsWithinServerTimeout) {
  platform::SteppedClock clock;
  clock.PeerSilent();
  platform::ScopedClock installed(clock);
  // A listener whose queue is full and that never accepts drops new SYNs.
  platform::Socket full = platform::Socket::Tcp();
  ASSERT_TRUE(full.BindLoopback(0));
  ASSERT_TRUE(full.Listen(0));
  uint16_t port = SocketPort(full);
  platform::Socket filler = platform::Socket::Tcp();
  ASSERT_EQ(filler.Connect(platform::LoopbackAddress(), port, 1000), 0);
  platform::Socket second = platform::Socket::Tcp();
  if (second.Connect(platform::LoopbackAddress(), port, 1000) != -2) {
    GTEST_SKIP() << "this system completes connects beyond a full listen queue";
  }
  toshiba.Set("LoginPort", static_cast<int>(port));
  toshiba.Set("ServerTimeout", 1);
  const long long start = clock.MonotonicMs();
  EXPECT_EQ(Login(), -5);
  EXPECT_EQ(Status(), "Failed to connect to login server");
  EXPECT_EQ(clock.MonotonicMs() - start, 1000);
}

TEST_F(ToshibaTest, LogoutSendsFromLocalPortAndKeepsTheSocket) {
  // Without a login the local address is learnt first.
  ASSERT_EQ(toshiba.Find("LocalAddress"), nullptr);
  // A value that Logout does not return in these tests, so a callback that never ran cannot pass
  // for a success.
  int result = -100;
  uint16_t local_port = OnFreeUdpPort([&](uint16_t port) {
    toshiba.Set("LocalPort", static_cast<int>(port));
    result = toshiba.Logout();
    // Reports whether the socket was opened, not whether the logout worked. A port lost to another
    // process thus leads to another try, while a logout that fails after the bind shows up in the
    // check of the result.
    return toshiba.KeepAliveSocket.IsOpen();
  });
  ASSERT_NE(local_port, 0);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(Status(), "Logout successful");
  std::vector<FakeToshibaProvider::Datagram> got = provider.Datagrams();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes.size(), 38u);
  EXPECT_EQ(got[0].bytes, kLogoutRequest);
  EXPECT_EQ(got[0].from.port, local_port);
  EXPECT_TRUE(toshiba.KeepAliveSocket.IsOpen());
  // The same descriptor after a second logout shows that the socket was reused and not closed and
  // bound again.
  int fd = toshiba.KeepAliveSocket.Fd();
  ASSERT_EQ(toshiba.Logout(), 0);
  EXPECT_EQ(toshiba.KeepAliveSocket.Fd(), fd);
  EXPECT_EQ(provider.Datagrams().at(1).from.port, local_port);
}

TEST_F(ToshibaTest, LogoutReplyMustComeFromTheServerAndMatch) {
  struct Case {
    const char* name;
    ToshibaStep reply;
    std::string impostor;
    int code;
    const char* message;
  } cases[] = {
      {"reply with more text", ToshibaStep::Reply(Z("00,02,0000,ok,")), "", 0, "Logout successful"},
      {"wrong code", ToshibaStep::Reply(Z("00,02,0001,")), "", -8, "Logout failed"},
      {"shorter than ten", ToshibaStep::Reply("00,02,000"), "", -8, "Logout failed"},
      {"impostor's good reply is dropped", ToshibaStep::Reply(Z("00,03,0000,")), Z("00,02,0000,"),
       -8, "Logout failed"},
      {"impostor before the good reply", ToshibaStep::Reply(Z("00,02,0000,")), Z("00,02,0009,"), 0,
       "Logout successful"},
  };
  // The impostor's reply contradicts the server's in both impostor cases: good against bad must
  // give -8, bad against good must give 0. Taking the wrong datagram would therefore change the
  // result either way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToshibaProvider own;
    CAuthToshiba client;
    own.PointAt(&client);
    own.ScriptLogout(c.reply);
    if (!c.impostor.empty()) own.SetImpostorReply(c.impostor);
    EXPECT_EQ(client.Logout(), c.code);
    EXPECT_STREQ(client.StatusMessage, c.message);
  }
}

TEST_F(ToshibaTest, LogoutTimesOutAfterLogoutTimeout) {
  struct Case {
    const char* name;
    std::string impostor;
  } cases[] = {{"no reply at all", ""}, {"only an impostor answers", Z("00,02,0000,")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToshibaProvider own;
    CAuthToshiba client;
    own.PointAt(&client);
    client.Set("LogoutTimeout", 1);
    own.ScriptLogout(ToshibaStep::Silent());
    if (!c.impostor.empty()) own.SetImpostorReply(c.impostor);
    platform::SteppedClock clock;
    platform::ScopedClock installed(clock);
    own.OnSilence([&clock] { clock.PeerSilent(); });
    const long long start = clock.MonotonicMs();
    EXPECT_EQ(client.Logout(), -6);
    EXPECT_STREQ(client.StatusMessage, "Error or timeout waiting for logout response");
    EXPECT_EQ(clock.MonotonicMs() - start, 1000);
    EXPECT_TRUE(client.KeepAliveSocket.IsOpen());
  }
}

// A reply that was queued before the request went out (stale, or planted
// from the server's address) is not the answer to it.
TEST_F(ToshibaTest, LogoutIgnoresAReplyQueuedBeforeTheRequest) {
  toshiba.Set("LogoutTimeout", 1);
  provider.ScriptLogout(ToshibaStep::Silent());
  platform::SteppedClock clock;
  platform::ScopedClock installed(clock);
  provider.OnSilence([&clock] { clock.PeerSilent(); });
  ASSERT_EQ(toshiba.InitializeKA(), 0);
  platform::Socket planter = platform::Socket::Udp();
  ASSERT_TRUE(planter.BindLoopback(0));
  const std::string stale = Z("00,02,0000,");
  ASSERT_EQ(planter.SendTo(stale.data(), stale.size(), platform::LoopbackAddress(),
                           SocketPort(toshiba.KeepAliveSocket)),
            static_cast<long>(stale.size()));
  ASSERT_EQ(toshiba.KeepAliveSocket.WaitReadable(2000), 1);
  EXPECT_EQ(toshiba.Logout(), -6);
  EXPECT_EQ(Status(), "Error or timeout waiting for logout response");
  provider.OnSilence(nullptr);
}

// LogoutTimeout holds while datagrams from other addresses keep arriving.
TEST_F(ToshibaTest, LogoutTimeoutHoldsDuringAFlood) {
  toshiba.Set("LogoutTimeout", 1);
  provider.ScriptLogout(ToshibaStep::Silent());
  ASSERT_EQ(toshiba.InitializeKA(), 0);
  const uint16_t port = SocketPort(toshiba.KeepAliveSocket);
  // Time moves a millisecond with each datagram of the flood, one sent into
  // every wait of the client, so that the deadline comes while they keep
  // arriving however the threads are scheduled.
  platform::SteppedClock clock;
  platform::ScopedClock installed(clock);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    platform::Socket s = platform::Socket::Udp();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    platform::ParseIPv4("127.0.0.2", &sa.sin_addr.s_addr);
    bind(s.Fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = platform::LoopbackAddress();
    to.sin_port = htons(port);
    // Ends by itself after 10 s, so that a wait without a bound shows as a
    // failure rather than a hang.
    const platform::Clock& real = platform::Clock::System();
    const long long end = real.MonotonicMs() + 10000;
    long long seen = 0;
    while (!stop && real.MonotonicMs() < end) {
      if (clock.Waits() == seen) {
        std::this_thread::yield();
        continue;
      }
      seen = clock.Waits();
      clock.Advance(1);
      // sendto itself: a full buffer must not make this thread wait in the clock.
      (void)sendto(s.Fd(), "junk", 4, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  });
  const long long start = clock.MonotonicMs();
  EXPECT_EQ(toshiba.Logout(), -6);
  long long ms = clock.MonotonicMs() - start;
  stop = true;
  flood.join();
  // The flood may have moved the clock once more after the last wait.
  EXPECT_GE(ms, 1000);
  EXPECT_LE(ms, 1001);
}

TEST_F(ToshibaTest, LogoutFailsEarlyWithoutItsData) {
  struct Case {
    const char* remove[2];
    int code;
    const char* message;
  } cases[] = {
      {{"LogoutAddress", "LogoutName"}, -1, "Unable to determine LogoutAddress"},
      {{"LogoutTimeout", nullptr}, -3, "Required data missing on logout"},
      {{"LogoutPort", nullptr}, -3, "Required data missing on logout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CAuthToshiba client;
    // The cases share the fixture's provider, so the check for datagrams at the end of the test
    // covers them as well.
    provider.PointAt(&client);
    for (const char* name : c.remove) {
      if (name != nullptr) client.Delete(name);
    }
    EXPECT_EQ(client.Logout(), c.code);
    EXPECT_STREQ(client.StatusMessage, c.message);
  }
  // Without LocalAddress the local address must be learnt.
  toshiba.Set("TestLocalAddress", "bad");
  // Logout looks up the local address itself when none is stored, and this fails with the spoilt
  // test address.
  EXPECT_EQ(toshiba.Logout(), -2);
  EXPECT_EQ(Status(), "Unable to determine LocalAddress");
  // A LocalAddress set by hand that cannot fit the message is not sent.
  toshiba.Set("LocalAddress", std::string(200, '1').c_str());
  // The result is now -3 although TestLocalAddress is still bad: a stored address is taken without
  // a lookup, and the failure comes only when the message is built.
  EXPECT_EQ(toshiba.Logout(), -3);
  EXPECT_TRUE(provider.Datagrams().empty());
}

TEST_F(ToshibaTest, KeepAliveSendsFromLocalPortAndReusesTheSocket) {
  // Without an earlier login there is no local address.
  EXPECT_EQ(toshiba.DoKA(), -2);
  EXPECT_EQ(Status(), "Unable to determine local IP address");
  EXPECT_FALSE(toshiba.KeepAliveSocket.IsOpen());

  ASSERT_EQ(Login(), 0);
  int result = -100;
  uint16_t local_port = OnFreeUdpPort([&](uint16_t port) {
    toshiba.Set("LocalPort", static_cast<int>(port));
    // A stale address is written anew before every keep-alive.
    toshiba.Set("LocalAddress", "10.9.9.9");
    result = toshiba.DoKA();
    return toshiba.KeepAliveSocket.IsOpen();
  });
  ASSERT_NE(local_port, 0);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(Status(), "KeepAlive packet sent successfully");
  int fd = toshiba.KeepAliveSocket.Fd();
  ASSERT_EQ(toshiba.DoKA(), 0);
  EXPECT_EQ(toshiba.KeepAliveSocket.Fd(), fd);
  ASSERT_TRUE(provider.WaitForDatagrams(2, 2000));
  for (const FakeToshibaProvider::Datagram& d : provider.Datagrams()) {
    EXPECT_EQ(d.bytes.size(), 38u);
    EXPECT_EQ(d.bytes, kKeepAlive);
    EXPECT_EQ(d.from.port, local_port);
  }
  // The user removed LocalAddress: nothing is sent. A keep-alive sent after
  // it from the same socket arrives after anything it could have sent.
  toshiba.Delete("LocalAddress");
  // The stored address is a precondition even though its value gets refreshed: deleting it stops
  // the keep-alives, and setting it lets them go on.
  EXPECT_EQ(toshiba.DoKA(), -2);
  EXPECT_EQ(Status(), "Unable to determine local IP address");
  toshiba.Set("LocalAddress", "127.0.0.1");
  ASSERT_EQ(toshiba.DoKA(), 0);
  ASSERT_TRUE(provider.WaitForDatagrams(3, 2000));
  EXPECT_EQ(provider.Datagrams().size(), 3u);
}

TEST_F(ToshibaTest, KeepAliveFailsEarlyWithoutItsData) {
  // Set by hand in place of a login, so that the missing local address does not hide the failures
  // under test.
  toshiba.Set("LocalAddress", "127.0.0.1");
  toshiba.Delete("KeepAliveAddress");
  toshiba.Delete("KeepAliveName");
  EXPECT_EQ(toshiba.DoKA(), -1);
  EXPECT_EQ(Status(), "Unable to determine KeepAliveAddress");
  provider.PointAt(&toshiba);
  toshiba.Delete("KeepAlivePort");
  EXPECT_EQ(toshiba.DoKA(), -3);
  EXPECT_EQ(Status(), "Required data missing for KeepAlive");
  provider.PointAt(&toshiba);
  toshiba.Set("KeepAliveAddress", "not an address");
  // A malformed address is present, so it passes the check for missing data and fails only at the
  // send.
  EXPECT_EQ(toshiba.DoKA(), -4);
  EXPECT_EQ(Status(), "Error sending KeepAlive packet");
}

TEST_F(ToshibaTest, LocalPortInUseFailsUntilItIsFree) {
  platform::Socket holder = platform::Socket::Udp();
  // Port 0 lets the system choose a free port, which the holder then keeps from the client.
  ASSERT_TRUE(holder.Bind(0));
  uint16_t port = SocketPort(holder);
  toshiba.Set("LocalPort", static_cast<int>(port));
  toshiba.Set("LocalAddress", "127.0.0.1");

  EXPECT_EQ(toshiba.InitializeKA(), -2);
  EXPECT_EQ(Status(), "Failed to bind local UDP socket to port");
  // DoKA and Logout replace the status that InitializeKA left with their own, so the caller sees
  // -4 and not the bind failure.
  EXPECT_EQ(toshiba.DoKA(), -4);
  EXPECT_EQ(Status(), "Unable to allocate local UDP socket");
  EXPECT_EQ(toshiba.Logout(), -4);
  EXPECT_EQ(Status(), "Unable to allocate local UDP socket");
  EXPECT_FALSE(toshiba.KeepAliveSocket.IsOpen());
  EXPECT_TRUE(provider.Datagrams().empty());

  holder.Close();
  // A failed bind leaves no half-open socket behind, so the next keep-alive simply tries again and
  // succeeds on the configured port.
  EXPECT_EQ(toshiba.DoKA(), 0);
  ASSERT_TRUE(provider.WaitForDatagrams(1, 2000));
  EXPECT_EQ(provider.Datagrams()[0].from.port, port);
}

TEST_F(ToshibaTest, KeepAliveSocketLivesUntilTheObjectEnds) {
  // Another socket may take the port before the client binds it, or after
  // the client has let it go: each try is on a port of its own.
  uint16_t port = OnFreeUdpPort([](uint16_t candidate) {
    {
      CAuthToshiba client;
      client.Set("LocalPort", static_cast<int>(candidate));
      // Another process may have taken the candidate; returning false asks for a try on the next
      // one.
      if (client.InitializeKA() != 0) return false;
      EXPECT_STREQ(client.StatusMessage, "Initialization of local UDP socket successful");
      EXPECT_EQ(client.InitializeKA(), 0);
      EXPECT_STREQ(client.StatusMessage, "Using existing local UDP socket");
      platform::Socket other = platform::Socket::Udp();
      // A second socket cannot bind the port while the client lives, so the port is not shared.
      EXPECT_FALSE(other.Bind(candidate));
    }
    platform::Socket after = platform::Socket::Udp();
    // The inner block has ended the client by now, so this bind succeeds only if its destructor
    // released the port.
    return after.Bind(candidate);
  });
  EXPECT_NE(port, 0) << "the port stays taken once the client has ended";
}

TEST_F(ToshibaTest, MissingLocalPortLetsTheSystemPick) {
  toshiba.Delete("LocalPort");
  EXPECT_EQ(toshiba.InitializeKA(), 0);
  // Without the setting the socket is still bound, to a port the system chose.
  EXPECT_NE(SocketPort(toshiba.KeepAliveSocket), 0);
}

TEST(ToshibaDefaults, ConstructorSetsTheMethodAndItsPorts) {
  CAuthToshiba client;
  EXPECT_EQ(client.MethodType, CAuthentication::kToshiba);
  EXPECT_FALSE(client.KeepAliveSocket.IsOpen());
  // Despite the variable's name the table also holds a timeout and an interval, which are stored
  // as integers in the same way.
  struct {
    const char* name;
    int value;
  } ports[] = {{"LoginPort", 7283},     {"LogoutPort", 6284},       {"LogoutTimeout", 5},
               {"TestLocalPort", 6284}, {"KeepAliveInterval", 900}, {"KeepAlivePort", 6284},
               {"LocalPort", 6285}};
  for (const auto& p : ports) {
    int v = 0;
    EXPECT_EQ(client.Value(p.name, &v), 0) << p.name;
    EXPECT_EQ(v, p.value) << p.name;
  }
  // The constructor leaves this unset, so the default in ServerTimeoutMs applies until someone
  // sets it.
  EXPECT_EQ(client.Find("ServerTimeout"), nullptr);
}

}  // namespace
