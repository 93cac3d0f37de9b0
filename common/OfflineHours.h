#ifndef TOVRA_COMMON_OFFLINEHOURS_H
#define TOVRA_COMMON_OFFLINEHOURS_H

#include <string>
#include <vector>

namespace common {

/// One range of the day during which the service stays logged off, in
/// minutes since local midnight. end < start passes midnight.
struct OfflineRange {
  int start = 0;
  int end = 0;
};

/// Reads "HH:MM-HH:MM[, HH:MM-HH:MM ...]" (00:00 to 23:59; a range may pass
/// midnight, 24:00 may end one). false with the reason when a range is not
/// one; *ranges is then left empty.
bool ParseOfflineHours(const std::string& text, std::vector<OfflineRange>* ranges,
                       std::string* why);

/// Where a moment stands against the ranges.
struct OfflineVerdict {
  /// Inside a range: the service stays logged off.
  bool offline = false;
  /// Inside: the minute of the day the stay ends ("until"), the end of the
  /// last range that holds the moment (ranges that meet or overlap count as
  /// one stay). Outside: -1.
  int until = -1;
  /// Seconds from the moment to the next start or end of a range; -1 with
  /// no ranges.
  long long seconds_to_change = -1;
};

/// The verdict for a moment given as seconds since local midnight (0 to
/// 86399; a leap second's 86400 counts as the day's last).
OfflineVerdict JudgeOfflineHours(const std::vector<OfflineRange>& ranges, long long second_of_day);

/// "06:00".
std::string MinuteText(int minute_of_day);

}  // namespace common

#endif
