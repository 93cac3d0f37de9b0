// The family registry: every row is whole (a maker, a test name of its own,
// a service driver), and the rules the front ends and the drivers share.
#include "methods/Families.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "service/FamilyDrivers.h"

namespace {

TEST(Families, EveryRowIsWholeAndHasADriver) {
  std::set<std::string> names, test_names;
  for (int i = 0; i < kFamilyCount; ++i) {
    const Family& family = kFamilies[i];
    SCOPED_TRACE(family.name);
    EXPECT_TRUE(names.insert(family.name).second);
    const std::string test_name = TestNameOf(family);
    EXPECT_FALSE(test_name.empty());
    EXPECT_TRUE(test_names.insert(test_name).second) << test_name;
    EXPECT_EQ(std::string("This is ") + family.system + "\n", family.line);
    EXPECT_EQ(family.keep_alive == KeepAliveKind::kAnswered, family.request_arrived != nullptr);
    EXPECT_EQ(FindFamily(family.name), &family);
    // The service can run every family detection finds.
    const service::DriverMaker* maker = service::DriverMakerFor(family);
    ASSERT_NE(maker, nullptr);
    auto driver = maker->make(family.make(), family);
    EXPECT_EQ(driver->Family(), family.name);
    EXPECT_EQ(&driver->Rules(), &family);
    service::LoginVerdict verdict;
    EXPECT_EQ(driver->CannotLogIn(&verdict), !family.logs_in);
  }
}

TEST(Families, NamesAsUsersWriteThem) {
  const struct {
    const char* given;
    const char* found;  // nullptr: no family
  } cases[] = {
      {"Digital", "Digital"}, {"toshiba", "Toshiba"}, {"hp", "HP"},
      {"", nullptr},          {"HP ", nullptr},       {"Digitals", nullptr},
  };
  for (const auto& c : cases) {
    const Family* family = FindFamily(c.given);
    if (c.found == nullptr) {
      EXPECT_EQ(family, nullptr) << c.given;
    } else {
      ASSERT_NE(family, nullptr) << c.given;
      EXPECT_STREQ(family->name, c.found);
    }
  }
  EXPECT_EQ(FamilyNamesInWords(), "Digital, Toshiba or HP");
  EXPECT_EQ(FamilyNamesInWords(true), "HP");
}

TEST(Families, LocalFaultsByStep) {
  const struct {
    const char* family;
    FamilyStep step;
    int code;
    bool local;
  } cases[] = {
      // Digital login: the keep-alive socket is steps -1 to -3.
      {"Digital", FamilyStep::kLogin, -1, true},
      {"Digital", FamilyStep::kLogin, -3, true},
      {"Digital", FamilyStep::kLogin, -4, false},
      {"Digital", FamilyStep::kLogout, -1, false},
      // Toshiba: the login connection's socket, and the logout's UDP socket.
      {"Toshiba", FamilyStep::kLogin, -4, true},
      {"Toshiba", FamilyStep::kLogin, -3, false},
      {"Toshiba", FamilyStep::kLogout, -4, true},
      {"Toshiba", FamilyStep::kLogout, -5, false},
      {"HP", FamilyStep::kLogin, -1, false},
      // The probe is every family's: its socket and its non-blocking mode.
      {"HP", FamilyStep::kStatus, -3, true},
      {"Digital", FamilyStep::kStatus, -4, true},
      {"Toshiba", FamilyStep::kStatus, -5, false},
      {"Toshiba", FamilyStep::kStatus, CAuthentication::kNotLoggedIn, false},
      {"Digital", FamilyStep::kStatus, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + std::to_string(c.code));
    EXPECT_EQ(IsLocalFault(*FindFamily(c.family), c.step, c.code), c.local);
  }
}

TEST(Families, SilenceIsThreeIntervalsAndAtLeastTheFloor) {
  const struct {
    int interval;
    long long limit;
  } cases[] = {
      {0, 45}, {-5, 45}, {2, 45}, {15, 45}, {16, 48}, {900, 2700}, {2147483647, 3LL * 2147483647}};
  for (const auto& c : cases) EXPECT_EQ(SilenceLimit(c.interval), c.limit) << c.interval;
}

TEST(Families, ADigitalKeepAliveMetARequestByItsOutcome) {
  const Family& digital = *FindFamily("Digital");
  EXPECT_TRUE(digital.request_arrived("Keep-Alive packet sent successfully"));
  EXPECT_TRUE(digital.request_arrived("Failed to send Keep-Alive packet"));
  EXPECT_FALSE(digital.request_arrived("Keep-Alive packet was not valid"));
  EXPECT_FALSE(digital.request_arrived(nullptr));
}

}  // namespace
