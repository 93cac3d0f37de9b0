// The sample config that the package installs shows the real defaults: a
// commented "#Name = value" line of a key with a default of its own must
// hold that default, so that uncommenting it changes nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/Config.h"
#include "methods/CAuthDigital.h"
#include "methods/CAuthHP.h"
#include "methods/CAuthToshiba.h"

namespace {

struct SampleLine {
  int line;
  std::string name;
  std::string value;
};

std::vector<SampleLine> CommentedSettings(const std::string& path) {
  std::vector<SampleLine> lines;
  std::ifstream in(path);
  const std::regex setting("^#([A-Za-z]+) = (.*)$");
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    std::smatch m;
    if (std::regex_match(text, m, setting)) lines.push_back({number, m[1], m[2]});
  }
  return lines;
}

/// Whether two values say the same: equal numbers ("30" and "30.0"), or
/// else equal texts.
bool SameValue(const std::string& a, const std::string& b) {
  char* end_a = nullptr;
  char* end_b = nullptr;
  double x = strtod(a.c_str(), &end_a);
  double y = strtod(b.c_str(), &end_b);
  if (!a.empty() && !b.empty() && *end_a == '\0' && *end_b == '\0') return x == y;
  return a == b;
}

/// A store variable's default: what every family that sets it stores, or
/// the fallback the code takes when it is not set. "" when none has one.
/// *agree is false when the families differ (the sample cannot show one).
std::string StoreDefault(const std::string& name, bool* agree) {
  // Defaults that live in the code rather than in a store.
  if (name == "ServerTimeout") return std::to_string(CAuthentication::kDefaultServerTimeout);
  std::unique_ptr<CAuthentication> families[] = {std::make_unique<CAuthDigital>(),
                                                 std::make_unique<CAuthToshiba>(),
                                                 std::make_unique<CAuthHP>()};
  std::string found;
  *agree = true;
  for (const auto& family : families) {
    char text[256];
    if (family->Value(name.c_str(), text, sizeof text) != 0) continue;
    if (!found.empty() && found != text) *agree = false;
    found = text;
  }
  return found;
}

TEST(SampleConfig, EveryDefaultItShowsIsTheRealOne) {
  const std::string path = std::string(TOVRA_SOURCE_DIR) + "/packaging/tovra.conf";
  std::vector<SampleLine> lines = CommentedSettings(path);
  ASSERT_FALSE(lines.empty()) << path;
  int compared = 0;
  for (const SampleLine& l : lines) {
    SCOPED_TRACE(path + ":" + std::to_string(l.line) + ": " + l.name);
    EXPECT_TRUE(common::IsKnownName(l.name.c_str())) << "a name tovra does not know";
    std::string real;
    bool agree = true;
    if (!common::ServiceKeyDefault(l.name.c_str(), &real)) real = StoreDefault(l.name, &agree);
    EXPECT_TRUE(agree) << "the families' defaults differ: the sample cannot show one";
    if (real.empty()) continue;  // no default of its own: the line is an example
    EXPECT_TRUE(SameValue(l.value, real))
        << "the sample says " << l.value << ", the default is " << real;
    ++compared;
  }
  // The timeouts and the pacing keys at least.
  EXPECT_GE(compared, 6);
}

}  // namespace
