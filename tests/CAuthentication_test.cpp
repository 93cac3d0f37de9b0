#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "auth/CAuthentication.h"
#include "platform/Clock.h"
#include "tests/StubAuth.h"

namespace {

/// A log stream in memory; Text() returns what was written so far.
class MemoryLog {
 public:
  MemoryLog() : file_(open_memstream(&data_, &size_)) {}
  ~MemoryLog() {
    // Closing comes first because it may still write to the buffer; the buffer belongs to the
    // caller and is freed here.
    fclose(file_);
    free(data_);
  }
  FILE* file() { return file_; }
  std::string Text() {
    // The stream brings data_ and size_ up to date only on a flush or close.
    fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  // Declared last so that the initializers of data_ and size_ run before open_memstream sets them.
  FILE* file_;
};

platform::LocalTime At(int year, int month, int day, int hour, int minute, int second, int ms) {
  platform::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.millisecond = ms;
  return t;
}

}  // namespace

TEST(CAuthenticationTest, BaseDefaultsHeadTheStore) {
  StubAuth a;
  a.First();
  ASSERT_STREQ(a.Key(), "TestLoginName");
  EXPECT_STREQ(static_cast<char*>(*a.Value()), "logintest");
  a.Next();
  ASSERT_STREQ(a.Key(), "TestLoginPort");
  EXPECT_EQ(a.Value()->Kind(), BLData::kInteger);
  EXPECT_EQ(static_cast<int>(*a.Value()), 8080);
  a.Next();
  EXPECT_TRUE(a.AtSentinel());
  EXPECT_EQ(a.MethodType, 0);
  EXPECT_EQ(a.LogFile, nullptr);
  EXPECT_STREQ(a.StatusMessage, "");
}

TEST(CAuthenticationTest, DebugTimeStampFormat) {
  struct Case {
    platform::LocalTime when;
    const char* stamp;
  } cases[] = {
      {At(1998, 3, 5, 14, 7, 9, 42), " 3-05-98 14:07:09.042 - "},
      {At(2000, 12, 31, 0, 0, 0, 0), "12-31-00  0:00:00.000 - "},
      {At(2005, 1, 9, 9, 59, 59, 999), " 1-09-05  9:59:59.999 - "},
  };
  for (const Case& c : cases) {
    platform::SteppedClock clock;
    clock.SetLocal(c.when);
    platform::SetClock(&clock);
    MemoryLog log;
    StubAuth a;
    a.LogFile = log.file();
    EXPECT_EQ(a.Debug("x=%d\n", 7), 0);
    platform::SetClock(nullptr);
    EXPECT_EQ(log.Text(), std::string(c.stamp) + "x=7\n");
  }
}

TEST(CAuthenticationTest, DebugResults) {
  StubAuth a;
  EXPECT_EQ(a.Debug("off\n"), -1);
  MemoryLog log;
  a.LogFile = log.file();
  EXPECT_EQ(a.Debug(nullptr), -2);
  EXPECT_EQ(log.Text(), "");
}

TEST(CAuthenticationTest, RecordErrorKeepsThePointerAndLogsIt) {
  StubAuth a;
  static const char kFirst[] = "first outcome";
  EXPECT_EQ(a.RecordError(kFirst), 0);  // debugging off: still recorded
  // Compares addresses: the text is not copied, so a recorded message must outlive its use.
  EXPECT_EQ(a.StatusMessage, kFirst);
  EXPECT_EQ(a.RecordError(nullptr), -1);
  EXPECT_EQ(a.StatusMessage, kFirst);

  MemoryLog log;
  a.LogFile = log.file();
  EXPECT_EQ(a.RecordError("second"), 0);
  std::string text = log.Text();
  ASSERT_GE(text.size(), 24u);
  // The stamp is 24 characters long, and RecordError adds the line end itself.
  EXPECT_EQ(text.substr(24), "second\n");
}

TEST(CAuthenticationTest, ServerTimeoutDefaultsAndFloor) {
  StubAuth a;
  EXPECT_EQ(a.ServerTimeoutMs(), 30000);
  a.Set("ServerTimeout", "7");
  EXPECT_EQ(a.ServerTimeoutMs(), 7000);
  a.Set("ServerTimeout", 0);
  EXPECT_EQ(a.ServerTimeoutMs(), 1000);
  a.Set("ServerTimeout", 2147483647);
  // The product exceeds 32 bits, so it has to be computed in a wider type.
  EXPECT_EQ(a.ServerTimeoutMs(), 2147483647000LL);
}
