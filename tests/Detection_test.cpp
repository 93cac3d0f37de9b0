// The detection tests of the families, in process.
#include <gtest/gtest.h>

#include "methods/CAuthDigital.h"
#include "methods/CAuthHP.h"
#include "methods/CAuthToshiba.h"
#include "tests/FakeNameServer.h"

namespace {

// The members are built in declaration order. env is made from dns and etc, so it has to come
// last; it is also destroyed first, while both still exist.
class DetectionTest : public ::testing::Test {
 protected:
  FakeNameServer dns;
  TempDir etc;
  ResolverEnv env{dns, etc};
};

TEST_F(DetectionTest, BaseTestRecordsEachOutcome) {
  dns.AddAddress("tosauth", "127.0.0.1");
  // A name that exists but has no records gives -3, while a name the server was never told about
  // draws a name error and gives -2.
  dns.AddNoAnswer("quiet");
  CAuthToshiba toshiba;
  EXPECT_STREQ(toshiba.StatusMessage, "");
  EXPECT_EQ(toshiba.IsAuth(), 0);
  EXPECT_STREQ(toshiba.StatusMessage, "Normal Completion");
  // Nothing is stored: only the presence of an answer counts.
  EXPECT_EQ(toshiba.Find("TestAddress"), nullptr);
  char* name = nullptr;
  ASSERT_EQ(toshiba.Value("TestName", &name), 0);
  EXPECT_STREQ(name, "tosauth");

  CAuthDigital digital;
  EXPECT_EQ(digital.IsAuth(), -2);  // dasprotocol draws name errors
  EXPECT_STREQ(digital.StatusMessage, "Failed to get IP address for TestName");
  // Set replaces the family's default test name, so one object can be led through the remaining
  // outcomes in turn.
  digital.Set("TestName", "quiet");
  EXPECT_EQ(digital.IsAuth(), -3);
  EXPECT_STREQ(digital.StatusMessage, "No authorative answers when resolving TestName");
  // A failure is no "no": detection must not move on to the next family.
  dns.AddRaw("failing", [](const FakeNameServer::Bytes& q) {
    return FakeNameServer::ReplyStart(q, 0, 0, 0, 0x8182);
  });
  digital.Set("TestName", "failing");
  EXPECT_EQ(digital.IsAuth(), -4);
  EXPECT_STREQ(digital.StatusMessage, "No answer from the name server for TestName");
  digital.Delete("TestName");
  EXPECT_EQ(digital.IsAuth(), -1);
  EXPECT_STREQ(digital.StatusMessage, "Variable TestName not found");
}

// The return codes match those of the base test, from 0 down to -4, but StatusMessage must stay
// empty through all of them.
TEST_F(DetectionTest, HpTestRecordsNothing) {
  dns.AddNoAnswer("quiet");
  CAuthHP hp;
  EXPECT_EQ(hp.MethodType, CAuthentication::kHP);
  EXPECT_EQ(hp.IsAuth(), -2);
  hp.Set("TestName", "quiet");
  EXPECT_EQ(hp.IsAuth(), -3);
  dns.AddRaw("failing", [](const FakeNameServer::Bytes& q) {
    return FakeNameServer::ReplyStart(q, 0, 0, 0, 0x8185);  // refused
  });
  hp.Set("TestName", "failing");
  EXPECT_EQ(hp.IsAuth(), -4);
  hp.Delete("TestName");
  EXPECT_EQ(hp.IsAuth(), -1);
  EXPECT_STREQ(hp.StatusMessage, "");
  dns.AddAddress("hpauth", "127.0.0.1");
  hp.Set("TestName", "hpauth");
  EXPECT_EQ(hp.IsAuth(), 0);
  EXPECT_STREQ(hp.StatusMessage, "");
  // No protocol beyond detection: fail at once, record nothing, send nothing.
  int before = dns.QueryCount();
  // TestName resolves at this point, so the -1 of these calls does not come from a failed
  // detection.
  EXPECT_EQ(hp.Login("user", "secret"), -1);
  EXPECT_EQ(hp.Logout(), -1);
  EXPECT_EQ(hp.DoKA(), -1);
  EXPECT_STREQ(hp.StatusMessage, "");
  EXPECT_EQ(dns.QueryCount(), before);
}

TEST_F(DetectionTest, DefaultsHeadedByTheBaseVariables) {
  CAuthHP hp;
  hp.First();
  ASSERT_FALSE(hp.AtSentinel());
  EXPECT_STREQ(hp.Key(), "TestLoginName");
  hp.Next();
  EXPECT_STREQ(hp.Key(), "TestLoginPort");
  hp.Next();
  EXPECT_STREQ(hp.Key(), "TestName");
  hp.Next();
  // Reaching the sentinel after three entries shows that HP adds no variables of its own; only the
  // value of TestName tells it from other families.
  EXPECT_TRUE(hp.AtSentinel());
  char* name = nullptr;
  ASSERT_EQ(hp.Value("TestLoginName", &name), 0);
  EXPECT_STREQ(name, "logintest");
}

}  // namespace
