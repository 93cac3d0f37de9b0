#include "app/KAThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/Commands.h"
#include "app/Globals.h"
#include "platform/Clock.h"

namespace {

/// A method whose keep-alives are counted with the clock time they ran at;
/// Login and Logout give the results the test chose.
class CountingMethod : public CAuthentication {
 public:
  CountingMethod() { MethodType = kToshiba; }
  int Login(const char*, const char*) override {
    RecordError(login_result == 0 ? "Fake login done" : "Fake login refused");
    return login_result;
  }
  int Logout() override {
    RecordError(logout_result == 0 ? "Fake logout done" : "Fake logout refused");
    return logout_result;
  }
  int DoKA() override {
    keep_alives.push_back(platform::NowSeconds());
    return ka_result;
  }

  int login_result = 0;
  int logout_result = 0;
  int ka_result = 0;
  std::vector<long long> keep_alives;  // guarded by the Semaphore, as all of auth
};

constexpr long long kStart = 1000000;

class KAThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The one lock lives for the process, as in the program.
    if (Semaphore == nullptr) Semaphore = new std::mutex;
    clock.SetLocal(platform::LocalTime{2005, 3, 5, 14, 7, 9, 42});
    platform::SetClock(&clock);
    auth = &method;
  }

  void TearDown() override {
    Locked([&] { method.Set("KAThread", 0); });
    EXPECT_TRUE(WaitForNoThread());
    platform::SetClock(nullptr);
    auth = nullptr;
  }

  void Locked(const std::function<void()>& f) {
    std::lock_guard<std::mutex> hold(*Semaphore);
    f();
  }

  /// Waits in real time, looking under the lock, until pred holds.
  bool WaitUntil(const std::function<bool()>& pred, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      bool done = false;
      Locked([&] { done = pred(); });
      if (done) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return false;
  }

  /// With gap, each keep-alive's interval is skipped up to a moment before
  /// the next is due: the thread still ticks up to it second by second, and
  /// a keep-alive at any other time shows in the gaps the test checks.
  bool WaitForKeepAlives(size_t n, long long gap = 0) {
    return WaitUntil([&] {
      if (method.keep_alives.size() >= n) return true;
      // Under the lock the thread can move the clock by its one sleep at
      // most: it stays before the keep-alive.
      if (!method.keep_alives.empty()) {
        const long long skip_to = method.keep_alives.back() + gap - 3;
        const long long now = clock.WallSeconds();
        if (skip_to > now) clock.Advance((skip_to - now) * 1000);
      }
      return false;
    });
  }

  bool WaitForNoThread() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (KAThreadCount() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return KAThreadCount() == 0;
  }

  std::vector<long long> KeepAlives() {
    std::vector<long long> copy;
    Locked([&] { copy = method.keep_alives; });
    return copy;
  }

  int KAThreadValue() {
    int v = -100;
    Locked([&] {
      if (method.Value("KAThread", &v) != 0) v = -100;
    });
    return v;
  }

  /// Runs a command as the shell does, with the lock held, and gives its output.
  std::string Command(int (*command)(char*), const char* arg) {
    std::string buffer = arg;
    testing::internal::CaptureStdout();
    Locked([&] { command(&buffer[0]); });
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  // Each sleep of the thread moves it on and yields briefly: 600 seconds
  // pass in moments.
  platform::SteppedClock clock{1000000, kStart};
  CountingMethod method;
};

TEST_F(KAThreadTest, FirstKeepAliveAtOnceThenEveryInterval) {
  struct Case {
    const char* name;
    std::function<void(CountingMethod&)> configure;
    long long gap;
  } cases[] = {
      {"integer interval", [](CountingMethod& m) { m.Set("KeepAliveInterval", 5); }, 5},
      {"text interval", [](CountingMethod& m) { m.Set("KeepAliveInterval", "3"); }, 3},
      {"absent interval", [](CountingMethod& m) { m.Delete("KeepAliveInterval"); }, 600},
      {"zero interval: every tick", [](CountingMethod& m) { m.Set("KeepAliveInterval", 0); }, 1},
      {"negative interval: every tick", [](CountingMethod& m) { m.Set("KeepAliveInterval", -7); },
       1},
      {"failing keep-alives keep the pace",
       [](CountingMethod& m) {
         m.Set("KeepAliveInterval", 4);
         m.ka_result = -4;
       },
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long long started = 0;
    Locked([&] {
      method.keep_alives.clear();
      c.configure(method);
      started = clock.WallSeconds();
      EXPECT_TRUE(StartKAThread());
    });
    ASSERT_TRUE(WaitForKeepAlives(3, c.gap));
    std::vector<long long> times = KeepAlives();
    EXPECT_EQ(times[0], started);  // at the first tick, before any sleep
    EXPECT_EQ(times[1] - times[0], c.gap);
    EXPECT_EQ(times[2] - times[1], c.gap);
    EXPECT_EQ(KAThreadValue(), 1);
    Locked([&] {
      method.Set("KAThread", 0);
      method.ka_result = 0;
    });
    ASSERT_TRUE(WaitForNoThread());
  }
}

TEST_F(KAThreadTest, NewIntervalTakesEffectAfterTheNextKeepAlive) {
  Locked([&] {
    method.Set("KeepAliveInterval", 10);
    StartKAThread();
  });
  // Changed in the hold of the lock that sees keep-alives; the one already
  // due still waits the old interval, the gap after the next is the new one.
  size_t changed_after = 0;
  ASSERT_TRUE(WaitUntil([&] {
    if (method.keep_alives.empty()) return false;
    changed_after = method.keep_alives.size();
    method.Set("KeepAliveInterval", 2);
    return true;
  }));
  ASSERT_TRUE(WaitForKeepAlives(changed_after + 2));
  std::vector<long long> times = KeepAlives();
  for (size_t i = 1; i <= changed_after; ++i) EXPECT_EQ(times[i] - times[i - 1], 10) << i;
  EXPECT_EQ(times[changed_after + 1] - times[changed_after], 2);
}

TEST_F(KAThreadTest, LoginStartsTheThreadAndLogoutStopsIt) {
  method.Set("KeepAliveInterval", 2);
  EXPECT_EQ(Command(DoLogin, "bob secret"), "\tFake login done\n");
  EXPECT_EQ(KAThreadCount(), 1);
  ASSERT_TRUE(WaitForKeepAlives(1));
  EXPECT_EQ(KAThreadValue(), 1);

  std::string out;
  int right_after = -100;
  size_t sent = 0;
  testing::internal::CaptureStdout();
  Locked([&] {
    char none[] = "";
    DoLogout(none);
    method.Value("KAThread", &right_after);
    sent = method.keep_alives.size();
  });
  fflush(stdout);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\tFake logout done\n");
  EXPECT_EQ(right_after, 0);  // until the thread's next tick
  ASSERT_TRUE(WaitForNoThread());
  EXPECT_EQ(KAThreadValue(), -100);  // absent once the thread has stopped
  // The tick that saw the stop request sent nothing, and no thread is left
  // to send later.
  EXPECT_EQ(KeepAlives().size(), sent);
}

TEST_F(KAThreadTest, FailedLoginStartsNoThreadAndFailedLogoutStopsNone) {
  method.Set("KeepAliveInterval", 1);
  method.login_result = -8;
  EXPECT_EQ(Command(DoLogin, "bob secret"), "\tFake login refused (-8)\n");
  EXPECT_EQ(KAThreadCount(), 0);
  EXPECT_EQ(KAThreadValue(), -100);

  method.login_result = 0;
  Command(DoLogin, "bob secret");
  ASSERT_TRUE(WaitForKeepAlives(1));
  Locked([&] { method.logout_result = -6; });
  EXPECT_EQ(Command(DoLogout, ""), "\tFake logout refused (-6)\n");
  EXPECT_EQ(KAThreadValue(), 1);
  ASSERT_TRUE(WaitForKeepAlives(3));
  EXPECT_EQ(KAThreadCount(), 1);
}

TEST_F(KAThreadTest, SetKAThreadToZeroStopsItUnsetDoesNot) {
  method.Set("KeepAliveInterval", 1);
  Command(DoLogin, "bob secret");
  ASSERT_TRUE(WaitForKeepAlives(1));
  Command(DoUnSet, "KAThread");
  size_t before = KeepAlives().size();
  ASSERT_TRUE(WaitForKeepAlives(before + 2));
  EXPECT_EQ(KAThreadCount(), 1);

  Command(DoSet, "KAThread = 0");  // a text 0 reads as the integer 0
  ASSERT_TRUE(WaitForNoThread());
  EXPECT_EQ(KAThreadValue(), -100);
}

TEST_F(KAThreadTest, SecondLoginStartsNoSecondThread) {
  method.Set("KeepAliveInterval", 3);
  Command(DoLogin, "bob secret");
  ASSERT_TRUE(WaitForKeepAlives(1));
  Command(DoLogin, "bob secret");
  EXPECT_EQ(KAThreadCount(), 1);
  ASSERT_TRUE(WaitForKeepAlives(4));
  std::vector<long long> times = KeepAlives();
  // Two threads would send twice as often.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 3) << i;
}

TEST_F(KAThreadTest, QuickLogoutAndLoginKeepTheThreadGoing) {
  method.Set("KeepAliveInterval", 1);
  Command(DoLogin, "bob secret");
  ASSERT_TRUE(WaitForKeepAlives(1));
  // Both run before the thread's next tick: the stop request is withdrawn.
  std::string buffer = "bob secret";
  testing::internal::CaptureStdout();
  Locked([&] {
    char none[] = "";
    DoLogout(none);
    DoLogin(&buffer[0]);
  });
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(KAThreadValue(), 1);
  size_t before = KeepAlives().size();
  ASSERT_TRUE(WaitForKeepAlives(before + 3));
  EXPECT_EQ(KAThreadCount(), 1);
}

TEST_F(KAThreadTest, LoginAfterTheThreadStoppedStartsANewOne) {
  // Long enough (600 sleeps of the thread, a tenth of a second) that a
  // loaded machine still lets the test look between two keep-alives.
  method.Set("KeepAliveInterval", 600);
  Command(DoLogin, "bob secret");
  // Logged out in the hold that sees the first keep-alive, before a second.
  testing::internal::CaptureStdout();
  bool seen = WaitUntil([&] {
    if (method.keep_alives.size() < 1) return false;
    char none[] = "";
    DoLogout(none);
    return true;
  });
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(WaitForNoThread());
  ASSERT_EQ(KeepAlives().size(), 1u);
  long long now = clock.WallSeconds();
  Command(DoLogin, "bob secret");
  EXPECT_EQ(KAThreadCount(), 1);
  ASSERT_TRUE(WaitForKeepAlives(2));
  EXPECT_GE(KeepAlives()[1], now);
  EXPECT_LT(KeepAlives()[1], now + 600);  // at once, not when the old one was due
}

// A stop asked for before a new thread's first step (a start that does not
// wait for it) is honoured: no keep-alive at all.
TEST_F(KAThreadTest, LogoutBeforeTheThreadFirstRunsIsHonoured) {
  testing::internal::CaptureStdout();
  Locked([&] {
    EXPECT_TRUE(StartKAThread());
    char none[] = "";
    DoLogout(none);
  });
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(WaitForNoThread());
  EXPECT_TRUE(KeepAlives().empty());
  EXPECT_EQ(KAThreadValue(), -100);
}

// The login command returns only after the thread's first step: a logout in
// the same hold of the lock (as the next piped command) comes after the
// first keep-alive, and finds KAThread at 1.
TEST_F(KAThreadTest, LoginReturnsAfterTheFirstKeepAlive) {
  std::string buffer = "bob secret";
  testing::internal::CaptureStdout();
  int seen = -1;
  size_t keep_alives = 0;
  Locked([&] {
    DoLogin(&buffer[0]);
    keep_alives = method.keep_alives.size();
    method.Value("KAThread", &seen);
    char none[] = "";
    DoLogout(none);
  });
  fflush(stdout);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(keep_alives, 1u);
  EXPECT_EQ(seen, 1);
  ASSERT_TRUE(WaitForNoThread());
  EXPECT_EQ(KeepAlives().size(), 1u);
}

TEST_F(KAThreadTest, ZeroLeftWhileNoThreadRanDoesNotStopTheNextOne) {
  struct Case {
    const char* name;
    std::function<void()> leave_zero;
  } cases[] = {
      {"logout before any login", [&] { Command(DoLogout, ""); }},
      {"set by hand", [&] { Command(DoSet, "KAThread = 0"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Locked([&] {
      method.keep_alives.clear();
      method.Set("KeepAliveInterval", 1);
    });
    c.leave_zero();
    ASSERT_EQ(KAThreadValue(), 0);
    Command(DoLogin, "bob secret");
    ASSERT_TRUE(WaitForKeepAlives(2));
    EXPECT_EQ(KAThreadValue(), 1);
    EXPECT_EQ(KAThreadCount(), 1);
    Locked([&] { method.Set("KAThread", 0); });
    ASSERT_TRUE(WaitForNoThread());
  }
}

TEST_F(KAThreadTest, TicksAreLoggedAndTheStopIsAnnounced) {
  FILE* log = tmpfile();
  ASSERT_NE(log, nullptr);
  Locked([&] {
    method.LogFile = log;
    method.Set("KeepAliveInterval", 100);
    StartKAThread();
  });
  ASSERT_TRUE(WaitUntil([&] { return clock.WallSeconds() >= kStart + 3; }));
  Locked([&] { method.Set("KAThread", 0); });
  ASSERT_TRUE(WaitForNoThread());
  method.LogFile = nullptr;
  std::string text;
  rewind(log);
  char line[256];
  while (fgets(line, sizeof line, log)) text += line;
  fclose(log);
  EXPECT_NE(text.find(" 3-05-05 14:07:09.042 - Thread Gained Semaphore\n"), std::string::npos);
  EXPECT_NE(text.find(" - Thread Releasing Semaphore\n"), std::string::npos);
  EXPECT_NE(text.find(" - KAThread is 0, thread shutting down...\n"), std::string::npos);
  size_t gained = 0;
  for (size_t at = text.find("Gained"); at != std::string::npos; at = text.find("Gained", at + 1)) {
    ++gained;
  }
  EXPECT_GE(gained, 4u);  // every tick, keep-alive or not
}

TEST_F(KAThreadTest, FailureLinesGoToStandardError) {
  struct Case {
    bool no_auth;
    const char* line;
  } cases[] = {{true, "auth not defined in thread!!\n"},
               {false, "_fmutex_request failed in thread!!\n"}};
  for (const Case& c : cases) {
    std::mutex* kept = Semaphore;
    if (c.no_auth) auth = nullptr;
    else Semaphore = nullptr;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    KAThread(nullptr);  // ends at once on this thread
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    auth = &method;
    Semaphore = kept;
  }
  EXPECT_TRUE(KeepAlives().empty());
}

}  // namespace
