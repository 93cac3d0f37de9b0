#ifndef TOVRA_TESTS_DIGITALTESTSUPPORT_H
#define TOVRA_TESTS_DIGITALTESTSUPPORT_H

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Clock.h"

/// Installs, for the life of the object, a clock that reads 5 March 1998,
/// 14:07:09.042 local time (889106829 seconds), whatever the host's says.
class FixedMoment {
 public:
  FixedMoment() {
    platform::LocalTime t;
    t.year = 1998;
    t.month = 3;
    t.day = 5;
    t.hour = 14;
    t.minute = 7;
    t.second = 9;
    t.millisecond = 42;
    clock_.SetLocal(t);
    platform::SetClock(&clock_);
  }
  ~FixedMoment() { platform::SetClock(nullptr); }
  FixedMoment(const FixedMoment&) = delete;
  FixedMoment& operator=(const FixedMoment&) = delete;

 private:
  platform::SteppedClock clock_{1000000, 889106829};
};

/// A memory stream that collects what is written to it (a debug log).
class MemoryLog {
 public:
  MemoryLog() : file_(open_memstream(&data_, &size_)) {}
  ~MemoryLog() {
    if (file_ != nullptr) fclose(file_);
    free(data_);
  }
  MemoryLog(const MemoryLog&) = delete;
  MemoryLog& operator=(const MemoryLog&) = delete;
  FILE* file() { return file_; }
  std::string Text() {
    fflush(file_);
    return data_ == nullptr ? std::string() : std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

/// The time-stamped entries of a debug log in order, each without its stamp
/// and its newline; the untimed lines of packet dumps are left out.
inline std::vector<std::string> LogEntries(const std::string& log) {
  // "%2d-%02d-%02d %2d:%02d:%02d.%03d - ": digits or a leading blank here.
  static const char kShape[] = "d9-99-99 d9:99:99.999 - ";
  const size_t stamp = sizeof kShape - 1;
  std::vector<std::string> entries;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    bool stamped = line.size() >= stamp;
    for (size_t i = 0; stamped && i < stamp; ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      if (kShape[i] == '9') stamped = isdigit(c) != 0;
      else if (kShape[i] == 'd') stamped = isdigit(c) != 0 || c == ' ';
      else stamped = c == static_cast<unsigned char>(kShape[i]);
    }
    if (stamped) entries.push_back(line.substr(stamp));
    at = end + 1;
  }
  return entries;
}

#endif
