// A whole Digital session through the built binary: detection, negotiation,
// login, keep-alives, status, logout and quit against the fake provider.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/Socket.h"
#include "tests/FakeDigitalProvider.h"
#include "tests/FakeNameServer.h"
#include "tests/TovraProcess.h"

namespace {

class DigitalSessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveReferenceMD5()) GTEST_SKIP() << "OpenSSL not found: no reference MD5 for the digests";
    // Every server of the provider is on 127.0.0.1; only the protocol port
    // has to be given, the rest come from the provider's answers.
    for (const char* name :
         {"dasprotocol", "daslogin.test", "daslogout", "dasstatus", "logintest"}) {
      dns.AddAddress(name, "127.0.0.1");
    }
    login_test = platform::Socket::Tcp();
    ASSERT_TRUE(login_test.BindLoopback(0));
    ASSERT_TRUE(login_test.Listen());
    platform::Endpoint local;
    ASSERT_TRUE(login_test.LocalEndpoint(&local));
    login_test_port = local.port;
  }

  /// The session's first lines: point the binary at the fixture, log to a file.
  std::string Preamble() {
    return "set ProtocolPort = " + std::to_string(provider.protocol_port()) + "\n" +
           "set TestLoginPort = " + std::to_string(login_test_port) + "\n" +
           "set KeepAliveInterval = 1\n" + "debug on " + log_path + "\n";
  }

  std::string Log() {
    std::ifstream in(log_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  FakeNameServer dns;
  FakeDigitalProvider provider;
  TempDir etc;
  std::string log_path = etc.path() + "/tovra.log";
  platform::Socket login_test;  // listens, so the login probe connects
  uint16_t login_test_port = 0;
};

TEST_F(DigitalSessionE2E, LoginKeepAliveStatusAndQuit) {
  DigitalScript s;
  s.password = "s3cr3t-pw";
  // Waiting when the keep-alive thread starts. One is enough here: queued
  // requests, one a tick with the sequence counting on, are the keep-alive's
  // own test (and the simulator's whole session shows two in a row).
  s.keepalives_after_login = 1;
  provider.SetScript(s);

  ProcessOptions o;
  o.env = dns.Env(etc);
  o.input = Preamble() + "login alice\n" + s.password + "\n" + "status\n" + "list\n";
  // The keep-alive thread answers the waiting request; end of input then quits.
  o.steps = {{[this](const std::string&, const std::string&) {
                return provider.Record().keepalive_sequences.size() >= 1;
              },
              ""}};
  ProcessResult r = RunProcess(o);

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 255) << r.err;
  EXPECT_EQ(r.out.rfind("This is a Digital system\n", 0), 0u) << r.out;
  size_t login = r.out.find("Enter Password: \tLogin was successful\n");
  size_t status = r.out.find("\tUser is logged in\n");
  size_t quit = r.out.find("\tLogout Successful\nExiting...\n");
  ASSERT_NE(login, std::string::npos) << r.out;
  ASSERT_NE(status, std::string::npos) << r.out;
  ASSERT_NE(quit, std::string::npos) << r.out;
  EXPECT_LT(login, status);
  EXPECT_LT(status, quit);
  EXPECT_NE(r.out.find("\tLoginName = \"daslogin.test"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\tPassword = \"********\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\tNonce = \"01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10\"\n"),
            std::string::npos);

  DigitalRecord rec = provider.Record();
  EXPECT_EQ(rec.protocol_requests.size(), 1u);
  EXPECT_EQ(rec.login_packets.size(), 2u);
  EXPECT_EQ(rec.logout_packets.size(), 2u);
  EXPECT_EQ(rec.digests_checked, 2);
  EXPECT_EQ(rec.digests_wrong, 0);
  // The waiting request answered before the input ended.
  ASSERT_EQ(rec.keepalive_sequences.size(), 1u);
  for (size_t i = 0; i < rec.keepalive_sequences.size(); ++i) {
    EXPECT_EQ(rec.keepalive_sequences[i], i + 1);
  }
  EXPECT_EQ(rec.keepalive_digests_checked, static_cast<int>(rec.keepalive_sequences.size()));
  EXPECT_EQ(rec.keepalive_digests_wrong, 0);

  const std::string log = Log();
  EXPECT_NE(log.find("Login/Logout common action successful\n"), std::string::npos);
  EXPECT_NE(log.find("Keep-Alive packet sent successfully\n"), std::string::npos);
  EXPECT_NE(log.find("Packet Type: 12\n"), std::string::npos);
  // The password appears nowhere: not on the terminal, not in the log.
  EXPECT_EQ(r.out.find(s.password), std::string::npos);
  EXPECT_EQ(r.err.find(s.password), std::string::npos);
  EXPECT_EQ(log.find(s.password), std::string::npos);
  EXPECT_EQ(log.find("733363723374"), std::string::npos);  // its first bytes in hexadecimal
}

TEST_F(DigitalSessionE2E, LogoutCommandThenQuit) {
  ProcessOptions o;
  o.env = dns.Env(etc);
  o.input = Preamble() + "login bob secret\n" + "logout\n" + "quit\n";
  ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_status, 255) << r.err;
  size_t login = r.out.find("\tLogin was successful\n");
  size_t logout = r.out.find("\tLogout Successful\n", login);
  ASSERT_NE(login, std::string::npos) << r.out;
  ASSERT_NE(logout, std::string::npos) << r.out;
  // quit logs out once more, with the same stored user.
  EXPECT_NE(r.out.find("\tLogout Successful\nExiting...\n", logout + 1), std::string::npos)
      << r.out;
  DigitalRecord rec = provider.Record();
  EXPECT_EQ(rec.logout_packets.size(), 4u);
  EXPECT_EQ(rec.digests_checked, 3);
  EXPECT_EQ(rec.digests_wrong, 0);
}

}  // namespace
