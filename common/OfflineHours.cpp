// Offline hours: the ranges of the day in which the service stays logged off.
#include "common/OfflineHours.h"

#include <cstdio>

#include "util/Text.h"

namespace common {
namespace {

constexpr int kMinutesPerDay = 24 * 60;
constexpr long long kSecondsPerDay = 24 * 60 * 60;
// A handful of ranges is a schedule; hundreds are a file gone wrong.
constexpr size_t kMaxRanges = 32;

std::string Trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

/// "HH:MM", two digits each: the minute of the day, or -1. 24:00 only when
/// may_be_midnight (a range's end).
int ReadTime(const std::string& text, bool may_be_midnight) {
  if (text.size() != 5 || text[2] != ':') return -1;
  for (size_t i : {0, 1, 3, 4}) {
    if (text[i] < '0' || text[i] > '9') return -1;
  }
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  if (minutes > 59) return -1;
  if (hours == 24 && minutes == 0 && may_be_midnight) return kMinutesPerDay;
  if (hours > 23) return -1;
  return hours * 60 + minutes;
}

/// Whether minute m of the day lies in the range (its start included, its end not).
bool Holds(const OfflineRange& r, int m) {
  if (r.start < r.end) return m >= r.start && m < r.end;
  return m >= r.start || m < r.end;
}

}  // namespace

bool ParseOfflineHours(const std::string& text, std::vector<OfflineRange>* ranges,
                       std::string* why) {
  ranges->clear();
  std::vector<OfflineRange> found;
  size_t at = 0;
  for (;;) {
    size_t comma = text.find(',', at);
    std::string item = Trimmed(text.substr(at, comma == std::string::npos ? comma : comma - at));
    size_t dash = item.find('-');
    int start = dash == std::string::npos ? -1 : ReadTime(Trimmed(item.substr(0, dash)), false);
    int end = dash == std::string::npos ? -1 : ReadTime(Trimmed(item.substr(dash + 1)), true);
    if (start < 0 || end < 0) {
      *why = Concat({"'", item, "' is not a range HH:MM-HH:MM (such as 01:00-06:00)"});
      return false;
    }
    if (end == kMinutesPerDay) end = 0;
    if (start == end) {
      *why = Concat({"'", item, "' starts where it ends: a range is shorter than a day"});
      return false;
    }
    if (found.size() == kMaxRanges) {
      *why = "more than " + std::to_string(kMaxRanges) + " ranges";
      return false;
    }
    found.push_back({start, end});
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  *ranges = std::move(found);
  return true;
}

OfflineVerdict JudgeOfflineHours(const std::vector<OfflineRange>& ranges, long long second_of_day) {
  OfflineVerdict v;
  if (ranges.empty()) return v;
  if (second_of_day < 0) second_of_day = 0;
  if (second_of_day >= kSecondsPerDay) second_of_day = kSecondsPerDay - 1;
  const int minute = static_cast<int>(second_of_day / 60);
  auto offline_at = [&ranges](int m) {
    m = ((m % kMinutesPerDay) + kMinutesPerDay) % kMinutesPerDay;
    for (const OfflineRange& r : ranges) {
      if (Holds(r, m)) return true;
    }
    return false;
  };
  v.offline = offline_at(minute);
  // Minute by minute over one day: the first minute whose verdict differs.
  // The ranges are whole minutes, so the verdict changes only on one.
  for (int step = 1; step <= kMinutesPerDay; ++step) {
    if (offline_at(minute + step) != v.offline) {
      v.seconds_to_change = (static_cast<long long>(minute) + step) * 60 - second_of_day;
      if (v.offline) v.until = (minute + step) % kMinutesPerDay;
      return v;
    }
  }
  // The ranges cover the whole day: offline for good, checked again daily.
  v.seconds_to_change = kSecondsPerDay;
  return v;
}

std::string MinuteText(int minute_of_day) {
  char text[8];
  snprintf(text, sizeof text, "%02d:%02d", minute_of_day / 60 % 24, minute_of_day % 60);
  return text;
}

}  // namespace common
