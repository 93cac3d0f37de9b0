// The lines that tell the user a session seems gone, and back: the watch's
// rule step by step, and through the keep-alive thread on a stepped clock.
#include "app/KeepAliveWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Globals.h"
#include "app/KAThread.h"
#include "auth/CAuthentication.h"
#include "platform/Clock.h"

namespace {

constexpr const char* kSent = "Keep-Alive packet sent successfully";
constexpr const char* kNothing = "Timeout while waiting for Keep-Alive\n";
constexpr const char* kReplyFailed = "Failed to send Keep-Alive packet";
constexpr const char* kForeign = "Keep-Alive packet was not valid";

std::string Gone(int seconds) {
  return "tovra: no keep-alive from the provider for " + std::to_string(seconds) +
         " s; the session may have ended: try status or login\n";
}
const std::string kDigitalBack = "tovra: keep-alives from the provider have resumed\n";
const std::string kToshibaGone =
    "tovra: the keep-alive could not be sent to the provider; the session may have ended: try "
    "status or login\n";
const std::string kToshibaBack = "tovra: keep-alives reach the provider again\n";

struct Step {
  long long at;  // seconds since the thread started
  bool ran;      // a keep-alive was made in this tick
  int result;
  const char* status;
  int interval;
  std::string line;  // expected on standard error
};

void Play(const char* family, const std::vector<Step>& steps) {
  KeepAliveWatch watch(1000);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    EXPECT_EQ(watch.Tick(FindFamily(family), s.ran, s.result, s.status, 1000 + s.at, s.interval),
              s.line);
  }
}

TEST(KeepAliveWatch, DigitalSilenceOfThreeIntervalsAtLeast45Seconds) {
  Play("Digital", {
                      {0, true, 0, kSent, 15, ""},
                      {15, true, 0, kNothing, 15, ""},
                      {44, false, 0, kNothing, 15, ""},
                      {45, false, 0, kNothing, 15, Gone(45)},  // 3 x 15 s after the last request
                      {46, false, 0, kNothing, 15, ""},        // once per episode
                      {60, true, 0, kForeign, 15, ""},         // junk is no sign of the provider
                      {75, true, 0, kSent, 15, kDigitalBack},
                      {76, false, 0, kSent, 15, ""},
                      // A reply that could not be sent still means a request came.
                      {119, true, -7, kReplyFailed, 15, ""},
                      {163, false, 0, kNothing, 15, ""},
                      {164, false, 0, kNothing, 15, Gone(45)},
                  });
}

TEST(KeepAliveWatch, DigitalLimitFollowsTheInterval) {
  Play("Digital", {
                      {0, true, 0, kNothing, 2, ""},  // the thread's start counts as the last sign
                      {44, true, 0, kNothing, 2, ""},
                      {45, true, 0, kNothing, 2, Gone(45)},  // 3 x 2 s is less than the floor
                  });
  Play("Digital", {
                      {0, true, 0, kSent, 100, ""},
                      {200, true, 0, kNothing, 100, ""},
                      {299, false, 0, kNothing, 100, ""},
                      {300, true, 0, kNothing, 100, Gone(300)},
                  });
}

TEST(KeepAliveWatch, ToshibaSendFailuresAndTheirEnd) {
  Play("Toshiba",
       {
           {0, true, 0, "KeepAlive packet sent successfully", 900, ""},
           {900, true, -4, "Error sending KeepAlive packet", 900, kToshibaGone},
           {1800, true, -1, "Unable to determine KeepAliveAddress", 900, ""},  // the same episode
           {1801, false, 0, "", 900, ""},  // ticks between tell nothing
           {2000, false, 0, "", 900, ""},  // silence is normal here
           {2700, true, 0, "KeepAlive packet sent successfully", 900, kToshibaBack},
       });
}

TEST(KeepAliveWatch, HpSaysNothing) {
  Play("HP", {{0, true, -1, "", 15, ""}, {1000, true, -1, "", 15, ""}});
}

// ---------------------------------------------------------------------------
// Through the thread

/// Each sleep of the thread moves the clock on one second and yields briefly.
class SteppedClock : public platform::ClockSource {
 public:
  long long NowSeconds() override { return now_.load(); }
  platform::LocalTime NowLocal() override { return platform::LocalTime{}; }
  void SleepSeconds(int seconds) override {
    if (seconds > 0) now_ += seconds;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

 private:
  std::atomic<long long> now_{2000000};
};

/// A Digital session whose status server the test silences or lets speak.
class DigitalSession : public CAuthentication {
 public:
  DigitalSession() {
    MethodType = kDigital;
    Set("KeepAliveInterval", 15);
  }
  int Login(const char*, const char*) override { return 0; }
  int Logout() override { return 0; }
  int DoKA() override {
    ++keep_alives;
    RecordError(provider_speaks ? kSent : kNothing);
    return 0;
  }
  bool provider_speaks = false;  // guarded by the Semaphore
  int keep_alives = 0;
};

TEST(KeepAliveWatchThread, GoneAndBackReachStandardErrorOnly) {
  if (Semaphore == nullptr) Semaphore = new std::mutex;
  SteppedClock clock;
  platform::SetClockSource(&clock);
  DigitalSession session;
  auth = &session;
  auth_family = FindFamily("Digital");
  auto locked = [](const std::function<bool()>& f) {
    std::lock_guard<std::mutex> hold(*Semaphore);
    return f();
  };
  auto wait_for = [&](const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (locked(pred)) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return false;
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  locked([] { return StartKAThread(); });
  // Four keep-alives without a request: 45 s of silence at the fourth.
  EXPECT_TRUE(wait_for([&] { return session.keep_alives >= 5; }));
  locked([&] { return session.provider_speaks = true; });
  int seen = 0;
  locked([&] { return (seen = session.keep_alives) > 0; });
  EXPECT_TRUE(wait_for([&] { return session.keep_alives >= seen + 1; }));
  locked([&] {
    session.Set("KAThread", 0);
    return true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (KAThreadCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  platform::SetClockSource(nullptr);
  auth = nullptr;
  auth_family = nullptr;
  EXPECT_EQ(KAThreadCount(), 0);
  EXPECT_EQ(err, Gone(45) + kDigitalBack);
  EXPECT_EQ(out, "");
}

}  // namespace
