#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/DigitalDialogue.h"

namespace {

using Flow = DigitalScript::Flow;

// Keeps the parameters in packet order, duplicates included, so a comparison pins the exact layout
// and not just which parameters are present.
std::vector<uint16_t> ParamTypes(const DigitalPacketView& p) {
  std::vector<uint16_t> types;
  for (const auto& param : p.params) types.push_back(param.first);
  return types;
}

// The keys of a store, first to last.
std::vector<std::string> Keys(BLDataSeg& store) {
  // The walk moves the store's own position, which is why the store is taken by non-const
  // reference; a walk the caller had under way would lose its place.
  std::vector<std::string> keys;
  for (store.First(); !store.AtSentinel(); store.Next()) keys.push_back(store.Key());
  return keys;
}

// The defaults come after the base class's own, in this order and kind.
TEST(DigitalDefaults, StoredInOrderWithTheirKinds) {
  CAuthDigital d;
  // The whole list is compared, so a default that is added, dropped or moved fails here.
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"TestLoginName", "TestLoginPort", "TestName",
                                               "OSName", "OSVersion", "ClientVersion",
                                               "ProtocolName", "ProtocolPort", "ProtocolNum",
                                               "LoginName", "LoginPort", "LogoutName", "LogoutPort",
                                               "StatusName", "StatusPort", "KeepAliveInterval"}));
  struct Case {
    const char* name;
    int number;  // -1: a text
    const char* text;
  } cases[] = {
      {"OSName", -1, "Windows 95"},       {"OSVersion", -1, "4.0"},
      {"ClientVersion", 11, nullptr},     {"ProtocolPort", 60000, nullptr},
      {"ProtocolNum", 1, nullptr},        {"LoginPort", 60001, nullptr},
      {"LogoutPort", 60002, nullptr},     {"StatusPort", 60003, nullptr},
      {"KeepAliveInterval", 15, nullptr},
  };
  for (const Case& c : cases) {
    BLData* value = d.Find(c.name);
    ASSERT_NE(value, nullptr) << c.name;
    // The text pointer decides which kind is expected; the -1 beside a text is only a filler and
    // is not compared.
    if (c.text != nullptr) {
      EXPECT_EQ(value->Kind(), BLData::kString) << c.name;
      char* text = nullptr;
      ASSERT_EQ(d.Value(c.name, &text), 0);
      EXPECT_STREQ(text, c.text) << c.name;
    } else {
      EXPECT_EQ(value->Kind(), BLData::kInteger) << c.name;
      int number = 0;
      ASSERT_EQ(d.Value(c.name, &number), 0);
      EXPECT_EQ(number, c.number) << c.name;
    }
  }
  char* test_name = nullptr;
  char* protocol_name = nullptr;
  ASSERT_EQ(d.Value("TestName", &test_name), 0);
  ASSERT_EQ(d.Value("ProtocolName", &protocol_name), 0);
  // The two defaults are compared with each other, so the name can change as long as detection and
  // protocol negotiation start from the same one.
  EXPECT_STREQ(test_name, protocol_name);
  EXPECT_EQ(d.MethodType, CAuthentication::kDigital);
  // Construction opens no socket. The first login does, and until then there is no keep-alive port
  // to report.
  EXPECT_FALSE(d.KeepAliveSocket.IsOpen());
}

using DigitalLogin = DigitalDialogue;

// The dialogue stores the challenge, then the login its session values, each
// Set moving its entry to the end; ports the response leaves out stay as set.
TEST_F(DigitalLogin, SessionVariablesAreStoredInOrder) {
  LogIn("alice");
  std::vector<std::string> keys = Keys(auth);
  // Stepping back eight from the end of a shorter vector would be undefined, so the size has to
  // stop the test first.
  ASSERT_GE(keys.size(), 8u);
  // The first three entries come from the dialogue, the other five from the login once it was
  // accepted.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 8, keys.end()),
            (std::vector<std::string>{"LocalPort", "Nonce", "HashMethod", "Username", "Password",
                                      "LogoutPort", "StatusPort", "Sequence"}));
  EXPECT_EQ(auth.Find("Sequence")->Kind(), BLData::kInteger);
  EXPECT_EQ(auth.Find("LocalPort")->Kind(), BLData::kInteger);
  EXPECT_EQ(auth.Find("Nonce")->Kind(), BLData::kString);

  DigitalScript s;
  s.send_logout_port = false;
  s.send_status_port = false;
  provider.SetScript(s);
  // Values the provider would not send, so a port that was kept can be told from one that was
  // overwritten.
  auth.Set("LogoutPort", 1111);
  auth.Set("StatusPort", 2222);
  auth.Set("Sequence", 9);
  LogIn("bert");
  keys = Keys(auth);
  // LocalPort is not stored again because the socket is already open, and the two ports were not
  // sent, so only five entries move to the end. Sequence was set to 9 by hand and is back at 0.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 5, keys.end()),
            (std::vector<std::string>{"Nonce", "HashMethod", "Username", "Password", "Sequence"}));
  EXPECT_EQ(Number("LogoutPort"), 1111);
  EXPECT_EQ(Number("StatusPort"), 2222);
  EXPECT_EQ(Number("Sequence"), 0);
  EXPECT_EQ(Text("Username"), "bert");
}

// Each send logs its count and then the packet; each receive logs its count
// and dumps only a whole packet; the outcomes follow as entries of their own.
TEST_F(DigitalLogin, EachExchangeLogsItsCountThenItsDump) {
  LogIn("alice");
  // The counts follow from the parameters, each with a 4-byte head. The request has 8 bytes of
  // packet header, then 9 for "alice", 6, 14 for "Windows 95", 7 for "4.0", 6 and 6, which makes
  // 56. The second send has 8 + 20 for the digest + 8 for the time stamp, which makes 36.
  EXPECT_EQ(LogEntries(log.Text()),
            (std::vector<std::string>{
                "Send Packet rc=56", "Packet Data", "Recieve Packet rc=34", "Packet Data",
                "Send Packet rc=36", "Packet Data", "Recieve Packet rc=26", "Packet Data",
                "Login/Logout common action successful", "Login was successful"}));
  // The start of the dump, read by fields: type 0003, length 0038 (56, the count logged above),
  // two zero words, then parameter 7 with length 9, which is its 4-byte head plus five letters,
  // the first being 61, an "a".
  EXPECT_NE(log.Text().find("Packet Data\n\n00030038000000000007000961"), std::string::npos);
}

// A ServerTimeout whose milliseconds do not fit an int must not wrap into a
// short wait or into no bound at all: 115964117 s is 8 ms modulo 2^32.
TEST_F(DigitalLogin, HugeServerTimeoutIsNotCutShort) {
  platform::Socket listener = platform::Socket::Tcp();
  ASSERT_TRUE(listener.BindLoopback(0));
  ASSERT_TRUE(listener.Listen());
  platform::Endpoint local;
  ASSERT_TRUE(listener.LocalEndpoint(&local));
  auth.Set("LoginPort", local.port);  // connects, is never answered
  auth.Set("ServerTimeout", 115964117);
  // Until the peer says it is silent the client's wait runs in real time: a
  // wait cut to 8 ms ends on its own and moves the clock by just that much.
  platform::SteppedClock clock;
  platform::ScopedClock installed(clock);
  const long long start = clock.MonotonicMs();
  int result = 0;
  std::thread login([&] { result = auth.Login("kim", "secret"); });
  // The Login Request has come: from here the client waits for the answer.
  platform::Socket peer = listener.Accept(10000);
  ASSERT_TRUE(peer.IsOpen());
  unsigned char request[CAuthDigital::kPacketSize];
  EXPECT_GT(peer.ReceiveBy(request, sizeof request, nullptr, platform::MonotonicMs() + 10000), 0);
  clock.PeerSilent();  // the answer never comes
  login.join();
  EXPECT_EQ(clock.MonotonicMs() - start, 115964117LL * 1000);
  EXPECT_EQ(result, -4);
  EXPECT_NE(log.Text().find("No packet within 115964117 seconds\n"), std::string::npos);
  EXPECT_NE(log.Text().find("Error while recieving response from login/logout server\n"),
            std::string::npos);
}

TEST_F(DigitalLogin, LoginSendsBothPacketsAndStoresTheSession) {
  auth.Set("LogoutPort", 1);  // both are replaced by the Login Response's ports
  auth.Set("StatusPort", 1);
  LogIn("alice");
  EXPECT_STREQ(auth.StatusMessage, "Login was successful");

  DigitalRecord r = provider.Record();
  ASSERT_EQ(r.login_packets.size(), 2u);
  const DigitalPacketView& request = r.login_packets[0];
  EXPECT_EQ(request.type, 3);
  // The order is checked too. Parameter 8 carries the keep-alive port, so the client must have
  // opened that socket before it builds the request.
  EXPECT_EQ(ParamTypes(request), (std::vector<uint16_t>{7, 3, 4, 5, 6, 8}));
  EXPECT_EQ(*request.Param(7), TextBytes("alice"));
  EXPECT_EQ(*request.Param(3), U16Bytes(11));
  EXPECT_EQ(*request.Param(4), TextBytes("Windows 95"));
  EXPECT_EQ(*request.Param(5), TextBytes("4.0"));
  EXPECT_EQ(*request.Param(6), U16Bytes(0));
  EXPECT_EQ(*request.Param(8), U16Bytes(static_cast<uint16_t>(Number("LocalPort"))));

  const DigitalPacketView& authenticate = r.login_packets[1];
  EXPECT_EQ(authenticate.type, 4);
  EXPECT_EQ(ParamTypes(authenticate), (std::vector<uint16_t>{11, 21}));
  // Both counters are needed: no wrong digests would also be true if the provider had checked
  // none.
  EXPECT_EQ(r.digests_checked, 1);
  EXPECT_EQ(r.digests_wrong, 0);

  EXPECT_EQ(Text("Username"), "alice");
  EXPECT_EQ(Text("Password"), "secret");
  EXPECT_EQ(Number("Sequence"), 0);
  // The 16 bytes are stored as text, two uppercase hexadecimal digits each with single spaces
  // between them, 47 characters in all.
  EXPECT_EQ(Text("Nonce"), "01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");
  EXPECT_EQ(Number("HashMethod"), 1);
  EXPECT_EQ(Number("LogoutPort"), provider.logout_port());
  EXPECT_EQ(Number("StatusPort"), provider.status_port());
  EXPECT_NE(log.Text().find("Login/Logout common action successful\n"), std::string::npos);
}

// With hash method 0 the clear password goes into the digest input; the
// longest password that fits the 512-byte input is 490 characters.
TEST_F(DigitalLogin, ClearPasswordDigestAndItsLimit) {
  // The rest of the digest input takes 22 bytes: 490 + 22 = 512 just fits, while 491 would make
  // 513. An empty password is accepted as well.
  struct Case {
    size_t length;
    int result;
  } cases[] = {{0, 0}, {7, 0}, {490, 0}, {491, -4}};
  for (const Case& c : cases) {
    DigitalScript s;
    s.hash_method = 0;
    s.password = std::string(c.length, 'p');
    provider.SetScript(s);
    // The provider's count runs on over the cases, so each case is measured against the count
    // before it.
    int before = provider.Record().digests_checked;
    EXPECT_EQ(auth.Login("bob", s.password.c_str()), c.result) << c.length;
    DigitalRecord r = provider.Record();
    if (c.result == 0) {
      EXPECT_EQ(r.digests_checked, before + 1) << c.length;
      EXPECT_EQ(Number("HashMethod"), 0);
    } else {
      // StatusMessage gives only the general failure of the dialogue; the particular cause is
      // found in the debug log.
      EXPECT_STREQ(auth.StatusMessage, "Login/Logout Failed on login");
      EXPECT_NE(log.Text().find("Required data missing for login/logout\n"), std::string::npos);
      EXPECT_EQ(r.digests_checked, before) << "nothing sent after the challenge";
    }
    EXPECT_EQ(r.digests_wrong, 0) << c.length;
  }
  provider.SetScript(DigitalScript());
}

TEST_F(DigitalLogin, LoginResponseStatuses) {
  struct Case {
    int16_t status;
    bool omit;
    int result;
    const char* message;
    // The refusal's code as the store keeps it for a supervisor.
    const char* last_status;
  } cases[] = {
      {0, false, 0, "Login was successful", "<missing>"},
      {100, false, 0, "Login was successful", "<missing>"},
      {102, false, 0, "Login was successful", "<missing>"},
      {101, false, -6, "Login retry limit exceeded", "101"},
      {2, false, -6, "Password was not correct", "2"},
      {-7, false, -6, "Unknown status code", "65529"},
      {0, true, -6, "Unknown status code", "<missing>"},
  };
  for (const Case& c : cases) {
    DigitalScript s;
    // The status travels as 16 bits and is kept unsigned, so -7 goes out as 0xFFF9 and is stored
    // as 65536 - 7 = 65529.
    s.login_status = c.status;
    // With the status parameter left out, the login is refused like one with an unknown code, but
    // there is no code to store.
    s.omit_final_status = c.omit;
    provider.SetScript(s);
    // The accepted logins of earlier cases leave the user name behind; without this a refused
    // login would seem to have stored it.
    auth.Delete("Username");
    EXPECT_EQ(auth.Login("carol", "secret"), c.result) << c.status;
    EXPECT_STREQ(auth.StatusMessage, c.message) << c.status;
    // The last case comes after one that stored 65529 and still expects nothing here, so a login
    // must also clear the code of the one before it.
    EXPECT_EQ(Text("LastStatus"), c.last_status) << c.status;
    // A refused login keeps the challenge but not the user.
    EXPECT_EQ(Text("Username"), c.result == 0 ? "carol" : "<missing>") << c.status;
    EXPECT_EQ(Text("Nonce"), "01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10");
  }
}

TEST_F(DigitalLogin, FinalResponseInsteadOfTheChallenge) {
  DigitalScript s;
  s.login_flow = Flow::kFinalAtOnce;
  s.login_status = 1;
  provider.SetScript(s);
  EXPECT_EQ(auth.Login("dave", "secret"), -6);
  EXPECT_STREQ(auth.StatusMessage, "Username was not found");
  std::string text = log.Text();
  size_t direct = text.find("Login Response recieved instead of Authenticate Response\n");
  ASSERT_NE(direct, std::string::npos);
  EXPECT_GT(text.find("Username was not found\n"), direct);
  // The refusal came in place of the challenge, so the client has nothing to prove and sends no
  // second packet; no nonce is stored either.
  EXPECT_EQ(provider.Record().login_packets.size(), 1u);
  EXPECT_EQ(Text("Nonce"), "<missing>");
}

TEST_F(DigitalLogin, ChallengeAnsweredWithAnotherChallenge) {
  DigitalScript s;
  s.login_flow = Flow::kChallengeTwice;
  provider.SetScript(s);
  // The second challenge arrives where the final response is due. The codes keep the failures
  // apart: -4 for a dialogue that broke off, -5 for a final packet of the wrong type, -6 for a
  // refusal by the server.
  EXPECT_EQ(auth.Login("erin", "secret"), -5);
  EXPECT_STREQ(auth.StatusMessage, "Login response message type not correct");
}

// A nonce must be exactly 16 bytes. One byte less, one more or none at all ends the login before
// any digest is sent.
TEST_F(DigitalLogin, MalformedChallengeIsRefused) {
  struct Case {
    Bytes nonce;
    const char* what;
  } cases[] = {
      {Bytes(15, 0x11), "15-byte nonce"},
      {Bytes(17, 0x11), "17-byte nonce"},
      {Bytes(), "empty nonce"},
  };
  for (const Case& c : cases) {
    DigitalScript s;
    s.nonce = c.nonce;
    provider.SetScript(s);
    EXPECT_EQ(auth.Login("frank", "secret"), -4) << c.what;
    EXPECT_NE(log.Text().find("Required data missing for login/logout\n"), std::string::npos);
    EXPECT_EQ(provider.Record().digests_checked, 0) << c.what;
  }
}

TEST_F(DigitalLogin, SilentServerIsBoundedByServerTimeout) {
  DigitalScript s;
  s.login_flow = Flow::kSilent;
  platform::SteppedClock clock;
  platform::ScopedClock installed(clock);
  s.on_silence = [&clock] { clock.PeerSilent(); };
  provider.SetScript(s);
  auth.Set("ServerTimeout", 1);
  const long long start = clock.MonotonicMs();
  EXPECT_EQ(auth.Login("gina", "secret"), -4);
  EXPECT_EQ(clock.MonotonicMs() - start, 1000);
  EXPECT_NE(log.Text().find("Error while recieving response from login/logout server\n"),
            std::string::npos);
}

TEST_F(DigitalLogin, RefusedConnectionAndMissingSettings) {
  // A port that was free a moment ago: nothing listens there.
  uint16_t closed_port = 0;
  {
    // Port 0 lets the system pick a free port. The inner block closes the socket at its end, so
    // the later connection attempt is refused at once instead of waiting.
    platform::Socket probe = platform::Socket::Tcp();
    ASSERT_TRUE(probe.BindLoopback(0));
    platform::Endpoint local;
    ASSERT_TRUE(probe.LocalEndpoint(&local));
    closed_port = local.port;
  }
  auth.Set("LoginPort", closed_port);
  EXPECT_EQ(auth.Login("hank", "secret"), -4);
  EXPECT_NE(log.Text().find("Unable to connect to login/logout server\n"), std::string::npos);

  // Points the client back at the provider, so the next failure can come only from the deleted
  // variable and not from the closed port.
  provider.PointAt(auth);
  auth.Delete("OSVersion");
  EXPECT_EQ(auth.Login("hank", "secret"), -4);
  EXPECT_NE(log.Text().find("Required data missing for login/logout\n"), std::string::npos);
  // Called directly with a null among the credentials: this is rejected up front with -1 and its
  // own message, while a missing setting gives -4 through Login.
  EXPECT_EQ(auth.LoginLogout(1, 0, nullptr, "x"), -1);
  EXPECT_STREQ(auth.StatusMessage, "Username/Password missing on Login/Logout");
  EXPECT_TRUE(provider.Record().login_packets.empty());
}

// A request that would outgrow the 1024-byte packet is not built or sent.
TEST_F(DigitalLogin, OversizedRequestsAreNeverSent) {
  // With this name the request would be 8 + 1004 + 6 + 14 + 7 + 6 + 6 = 1051 bytes. The failure is
  // reported as a send error although no packet leaves the client.
  const std::string long_user(1000, 'u');
  EXPECT_EQ(auth.Login(long_user.c_str(), "secret"), -4);
  EXPECT_NE(log.Text().find("Error while sending initial packet to login/logout server\n"),
            std::string::npos);
  EXPECT_TRUE(provider.Record().login_packets.empty());

  // The parameter alone fills the packet, 4 + 1020 = 1024, which leaves no room for the 8-byte
  // header. The protocol request is bound by the same limit as the login.
  auth.Set("OSName", std::string(1020, 'o').c_str());
  EXPECT_EQ(auth.NegotiateProtocol(), -5);
  EXPECT_STREQ(auth.StatusMessage, "Error while sending request to protocol server");
  EXPECT_TRUE(provider.Record().protocol_requests.empty());
}

TEST_F(DigitalLogin, KeepAlivePortIsTheSystemsAndKeptAcrossLogins) {
  auth.Set("LocalPort", 1);  // a value the user typed: replaced on the first login
  LogIn();
  int port = Number("LocalPort");
  platform::Endpoint local;
  ASSERT_TRUE(auth.KeepAliveSocket.LocalEndpoint(&local));
  // The stored number has to be the port the socket is really bound to, because the login request
  // passes it to the server as the place to send keep-alives.
  EXPECT_EQ(port, local.port);
  EXPECT_NE(port, 1);
  // The keep-alive receive never blocks, whatever the poll said before it.
  EXPECT_NE(fcntl(auth.KeepAliveSocket.Fd(), F_GETFL, 0) & O_NONBLOCK, 0);
  // A second login uses the open socket again, so the port stays the same; only the first one
  // replaces LocalPort.
  LogIn();
  EXPECT_EQ(Number("LocalPort"), port);
}

TEST_F(DigitalLogin, LogoutDialogueAndStatuses) {
  // Before a login the store has no user or password, so the logout stops before it connects.
  EXPECT_EQ(auth.Logout(), -1);
  EXPECT_STREQ(auth.StatusMessage, "Username or Password missing on logout");
  EXPECT_TRUE(provider.Record().logout_packets.empty());

  LogIn("ivan");
  EXPECT_EQ(auth.Logout(), 0);
  EXPECT_STREQ(auth.StatusMessage, "Logout Successful");
  DigitalRecord r = provider.Record();
  ASSERT_EQ(r.logout_packets.size(), 2u);
  EXPECT_EQ(r.logout_packets[0].type, 6);
  // The logout request has the parameters of the login request except for 8, the keep-alive port,
  // which an ending session has no use for.
  EXPECT_EQ(ParamTypes(r.logout_packets[0]), (std::vector<uint16_t>{7, 3, 4, 5, 6}));
  EXPECT_EQ(*r.logout_packets[0].Param(7), TextBytes("ivan"));
  EXPECT_EQ(r.logout_packets[1].type, 7);
  // One digest belongs to the login and one to the logout; each dialogue answers its own
  // challenge.
  EXPECT_EQ(r.digests_checked, 2);
  EXPECT_EQ(r.digests_wrong, 0);

  struct Case {
    int16_t status;
    Flow flow;
    int result;
    const char* message;
  } cases[] = {
      {200, Flow::kChallenge, 0, "Logout Successful"},
      {201, Flow::kChallenge, -4, "Logout retry limit exceeded"},
      {1, Flow::kFinalAtOnce, -4, "Username was not found"},
      {0, Flow::kChallengeTwice, -3, "Logout response message type not correct"},
  };
  for (const Case& c : cases) {
    DigitalScript s;
    s.logout_status = c.status;
    s.logout_flow = c.flow;
    provider.SetScript(s);
    // No case logs in again, so a logout, even a successful one, must leave the user name and
    // password in the store. A refusal gives -4 here and a wrong packet type -3, where a login
    // gives -6 and -5.
    EXPECT_EQ(auth.Logout(), c.result) << c.status;
    EXPECT_STREQ(auth.StatusMessage, c.message) << c.status;
  }
  EXPECT_NE(log.Text().find("Logout Response recieved instead of Authenticate Response\n"),
            std::string::npos);
}

// Same nonce, same time stamp: the packet type at the end of the digest
// input still tells a login from a logout.
TEST_F(DigitalLogin, LoginAndLogoutDigestsDiffer) {
  FixedMoment moment;
  LogIn();
  ASSERT_EQ(auth.Logout(), 0);
  DigitalRecord r = provider.Record();
  ASSERT_EQ(r.login_packets.size(), 2u);
  ASSERT_EQ(r.logout_packets.size(), 2u);
  EXPECT_EQ(*r.login_packets[1].Param(21), U32Bytes(889106829));
  EXPECT_EQ(*r.logout_packets[1].Param(21), U32Bytes(889106829));
  EXPECT_NE(*r.login_packets[1].Param(11), *r.logout_packets[1].Param(11));
  EXPECT_EQ(r.digests_wrong, 0);
}

}  // namespace
