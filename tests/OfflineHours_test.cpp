// The offline schedule's ranges of the day: what they hold and when the
// verdict next changes.
#include "common/OfflineHours.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::JudgeOfflineHours;
using common::OfflineRange;
using common::ParseOfflineHours;

// A text that does not parse is recorded as a failure, but the caller still goes on with whatever
// the vector holds: the ASSERT macros return without a value, so they cannot be used in a function
// that returns one.
std::vector<OfflineRange> Ranges(const std::string& text) {
  std::vector<OfflineRange> ranges;
  std::string why;
  EXPECT_TRUE(ParseOfflineHours(text, &ranges, &why)) << text << ": " << why;
  return ranges;
}

TEST(OfflineHours, RangesAreRead) {
  // Pairs are start and end in minutes of the day: 22:30 is 22 * 60 + 30 = 1350 and 02:15 is 135.
  // An end below its start runs past midnight, and 24:00 is kept as 0.
  const struct {
    const char* text;
    std::vector<std::pair<int, int>> ranges;
  } cases[] = {
      {"01:00-06:00", {{60, 360}}},
      {" 22:30 - 02:15 ,12:00-13:00", {{1350, 135}, {720, 780}}},
      {"23:00-24:00", {{1380, 0}}},
      {"00:00-23:59", {{0, 1439}}},
  };
  for (const auto& c : cases) {
    std::vector<OfflineRange> got = Ranges(c.text);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the size of
    // one.
    ASSERT_EQ(got.size(), c.ranges.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.ranges[i].first) << c.text;
      EXPECT_EQ(got[i].end, c.ranges[i].second) << c.text;
    }
  }
  std::vector<OfflineRange> ranges;
  std::string why;
  for (const char* bad : {"", "01:00-", "-06:00", "01:00-06:00;07:00-08:00", "ab:cd-01:00",
                          "01:00-06:00, ,02:00-03:00", "23:60-01:00", "+1:00-06:00"}) {
    EXPECT_FALSE(ParseOfflineHours(bad, &ranges, &why)) << bad;
    // The vector must be empty even where a valid range comes before the fault, as in
    // "01:00-06:00, ,02:00-03:00".
    EXPECT_TRUE(ranges.empty());
  }
}

TEST(OfflineHours, VerdictAndNextChange) {
  // At 23:00:59, 3541 seconds remain to midnight and 5400 more to 01:30, so 8941 in all. Ranges
  // covering the whole day give until -1 although offline is true.
  const struct {
    const char* ranges;
    long long second;  // of the local day
    bool offline;
    int until;            // minute of the day, -1 outside
    long long to_change;  // seconds
  } cases[] = {
      {"01:00-06:00", 0, false, -1, 3600},
      {"01:00-06:00", 3600, true, 360, 5 * 3600},
      {"01:00-06:00", 6 * 3600 - 1, true, 360, 1},
      {"01:00-06:00", 6 * 3600, false, -1, 19 * 3600},
      // Past midnight, from either side of it.
      {"23:00-01:30", 23 * 3600 + 59, true, 90, 3600 - 59 + 5400},
      {"23:00-01:30", 600, true, 90, 5400 - 600},
      {"23:00-01:30", 86399, true, 90, 1 + 5400},
      // Ranges that meet or overlap make one stay, until the last end.
      {"01:00-02:00,02:00-03:00", 3600, true, 180, 7200},
      {"01:00-04:00,02:00-03:00", 9000, true, 240, 5400},
      {"00:00-12:00,12:00-24:00", 5, true, -1, 86400},
  };
  for (const auto& c : cases) {
    common::OfflineVerdict v = JudgeOfflineHours(Ranges(c.ranges), c.second);
    EXPECT_EQ(v.offline, c.offline) << c.ranges << " at " << c.second;
    EXPECT_EQ(v.until, c.until) << c.ranges << " at " << c.second;
    EXPECT_EQ(v.seconds_to_change, c.to_change) << c.ranges << " at " << c.second;
  }
  // Without ranges the verdict never changes, which is told by -1.
  EXPECT_EQ(JudgeOfflineHours({}, 100).seconds_to_change, -1);
  EXPECT_EQ(common::MinuteText(90), "01:30");
}

}  // namespace
