// Offline hours against the steps that log off: a range that ends while the
// logoff it began still runs (a login attempt, a slow logout) is over all
// the same, and the service logs in again once the logoff has ended.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/Service.h"
#include "service/ServiceLog.h"
#include "tests/TovraProcess.h"

namespace {

using service::LoginVerdict;
using service::ProbeAnswer;
using service::RequestOutcome;
using service::Service;
using service::State;
using service::SteppedClock;

/// Holds a step until the test lets it go, as a server that has not
/// answered yet would.
class Gate {
 public:
  void Close() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> hold(mutex_);
    ++waiting_;
    changed_.wait(hold, [this] { return open_; });
    --waiting_;
  }
  bool Waiting() {
    std::lock_guard<std::mutex> hold(mutex_);
    return waiting_ > 0 && !open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
};

class NoMethod : public CAuthentication {
 public:
  int Login(const char*, const char*) override { return -1; }
  int Logout() override { return -1; }
  int DoKA() override { return -1; }
};

const Family kQuietFamily = {"Quiet", "a quiet system",     "", nullptr, true,
                             false,   KeepAliveKind::kSent, {}, {},      nullptr};

/// A family that logs in and out at its gates and keeps its session without
/// keep-alives; it counts its logins and logouts.
class GatedDriver : public service::SessionDriver {
 public:
  GatedDriver() : SessionDriver(std::make_unique<NoMethod>(), kQuietFamily) {}
  int Login(const char*, const char*) override {
    login_gate.Pass();
    std::lock_guard<std::mutex> hold(mutex_);
    ++logins_;
    return 0;
  }
  int Logout() override {
    logout_gate.Pass();
    std::lock_guard<std::mutex> hold(mutex_);
    ++logouts_;
    return 0;
  }
  int SendKeepAlive() override { return 0; }
  void BeginProbe() override {}
  int Probe() override { return 0; }
  ProbeAnswer EndProbe(int, std::string*) override { return ProbeAnswer::kLoggedIn; }
  LoginVerdict Judge(int) override {
    LoginVerdict v;
    v.kind = LoginVerdict::kLoggedIn;
    return v;
  }
  int RequestFd() override { return -1; }
  RequestOutcome AnswerRequests() override { return RequestOutcome(); }
  double SendInterval() override { return 0; }
  double DefaultSessionTimeout() override { return 45; }

  int Logins() {
    std::lock_guard<std::mutex> hold(mutex_);
    return logins_;
  }
  int Logouts() {
    std::lock_guard<std::mutex> hold(mutex_);
    return logouts_;
  }

  Gate login_gate, logout_gate;

 private:
  std::mutex mutex_;
  int logins_ = 0;
  int logouts_ = 0;
};

/// Local time is UTC for the test (the schedule reads the C library's local
/// time); the zone before it comes back afterwards.
class UtcForTheTest {
 public:
  UtcForTheTest() {
    const char* tz = getenv("TZ");
    had_ = tz != nullptr;
    if (had_) old_ = tz;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  ~UtcForTheTest() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

/// A service in this process on the gated family and a stepped clock that
/// starts at 22:13:20 UTC.
class GatedService {
 public:
  explicit GatedService(const std::string& offline_hours) {
    service::Log().SetSink([this](service::Level, const std::string& line) {
      std::lock_guard<std::mutex> hold(log_mutex_);
      log_ += line + "\n";
    });
    const std::string pw = dir_.Write("pw", "pw-Gated3\n");
    chmod(pw.c_str(), 0600);
    config_ = dir_.Write("tovra.conf", "Username = bob\nPasswordFile = " + pw +
                                           "\nControlSocket = none\nDomain = fake.test\n"
                                           "NameServer = 127.0.0.1\nProbeInterval = 0\n"
                                           "OfflineHours = " +
                                           offline_hours + "\n");
    auto driver = std::make_unique<GatedDriver>();
    driver_ = driver.get();
    pending_ = std::move(driver);
    service::ServiceOptions options;
    options.config_path = config_;
    service::ServiceSeams seams;
    seams.clock = &clock;
    seams.process = false;
    seams.notify = [](const std::string&) {};
    seams.detect = [this](const std::string&) {
      service::DetectedDriver found;
      found.driver = std::move(pending_);
      return found;
    };
    service_ = std::make_unique<Service>(options, std::move(seams));
  }
  ~GatedService() {
    driver_->login_gate.Open();
    driver_->logout_gate.Open();
    service_.reset();
    service::Log().SetSink(nullptr);
  }

  bool Start() {
    int status = 0;
    return service_->Start(&status);
  }
  GatedDriver& driver() { return *driver_; }
  Service& service() { return *service_; }
  State state() { return service_->Snapshot().state; }
  std::string log() {
    std::lock_guard<std::mutex> hold(log_mutex_);
    return log_;
  }

  /// Turns the loop for ms of the stepped clock, or until until() holds: a
  /// step not held at a gate is waited for in real time, else the clock
  /// jumps to the next timer.
  void RunFor(long long ms, const std::function<bool()>& until = nullptr) {
    const long long end = clock.MonotonicMs() + ms;
    service::EventLoop& loop = service_->Loop();
    auto held = [this] { return driver_->login_gate.Waiting() || driver_->logout_gate.Waiting(); };
    for (int turns = 0; turns < 200000 && !loop.Quitting(); ++turns) {
      if (service_->StepStillRunning() && !held()) {
        loop.Turn(20);
        continue;
      }
      loop.Turn(0);
      if (loop.Quitting() || (until && until())) return;
      if (service_->StepStillRunning() && !held()) continue;
      const long long now = clock.MonotonicMs();
      const long long next = loop.NextDueMs();
      if (next >= 0 && next <= now) continue;
      if (now >= end) return;
      clock.Advance((next < 0 || next > end ? end : next) - now);
    }
  }
  bool RunUntil(State wanted, long long ms) {
    RunFor(ms, [&] { return state() == wanted; });
    return state() == wanted;
  }

  SteppedClock clock;

 private:
  TempDir dir_;
  std::string config_;
  std::mutex log_mutex_;
  std::string log_;
  GatedDriver* driver_ = nullptr;
  std::unique_ptr<service::SessionDriver> pending_;
  std::unique_ptr<Service> service_;
};

// The range begins while the logout or the login attempt that it must end
// is held, and is over before that step ends: the logoff completes, then
// the service logs in again by itself.
TEST(OfflineSchedule, ARangeOverBeforeItsLogoffEndedStillEndsInALogin) {
  UtcForTheTest utc;
  const struct {
    const char* name;
    const char* range;
    bool hold_logout;  // else the first login attempt is held
  } cases[] = {
      {"slow logout", "23:00-23:01", true},
      {"slow login attempt", "22:14-22:15", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedService s(c.range);
    if (c.hold_logout) {
      ASSERT_TRUE(s.Start());
      ASSERT_TRUE(s.RunUntil(State::kLoggedIn, 60 * 1000)) << s.log();
      s.driver().logout_gate.Close();
    } else {
      s.driver().login_gate.Close();
      ASSERT_TRUE(s.Start());
    }
    // Into the range, and past its end while the step is held.
    s.RunFor(60 * 60 * 1000,
             [&] { return s.log().find("offline hours over") != std::string::npos; });
    ASSERT_NE(s.log().find("offline hours over"), std::string::npos) << s.log();
    EXPECT_NE(s.state(), State::kLoggedOut);
    s.driver().login_gate.Open();
    s.driver().logout_gate.Open();
    // The logoff ends, and a new session follows it.
    s.RunFor(10 * 60 * 1000,
             [&] { return s.driver().Logins() == 2 && s.state() == State::kLoggedIn; });
    EXPECT_EQ(s.state(), State::kLoggedIn) << s.log();
    EXPECT_EQ(s.driver().Logouts(), 1);
    EXPECT_EQ(s.driver().Logins(), 2);
  }
}

// A logout asked for while a login attempt runs, before a range begins,
// holds past the range's end, whether the attempt ends inside the range or
// after it: no login follows it.
TEST(OfflineSchedule, ALogoutAskedBeforeTheRangeHoldsPastItsEnd) {
  UtcForTheTest utc;
  for (const char* attempt_ends : {"inside the range", "after the range"}) {
    SCOPED_TRACE(attempt_ends);
    const bool inside = attempt_ends[0] == 'i';
    GatedService s("22:14-22:15");
    s.driver().login_gate.Close();
    ASSERT_TRUE(s.Start());
    s.RunFor(30 * 1000);
    ASSERT_TRUE(s.driver().login_gate.Waiting());
    s.service().RequestLogout();
    const std::string mark = inside ? "offline hours until" : "offline hours over";
    s.RunFor(60 * 60 * 1000, [&] { return s.log().find(mark) != std::string::npos; });
    ASSERT_NE(s.log().find(mark), std::string::npos) << s.log();
    s.driver().login_gate.Open();
    s.RunFor(60 * 60 * 1000, [&] { return s.driver().Logins() > 1; });
    EXPECT_EQ(s.state(), State::kLoggedOut) << s.log();
    EXPECT_EQ(s.driver().Logins(), 1);
    EXPECT_EQ(s.driver().Logouts(), 1);
  }
}

// Inside a range a login is put off until its end, as the refusal says,
// also after a logout asked for in the range.
TEST(OfflineSchedule, ALoginAskedInsideTheRangeFollowsItsEnd) {
  UtcForTheTest utc;
  GatedService s("22:00-22:30");
  ASSERT_TRUE(s.Start());
  s.RunFor(60 * 1000);
  ASSERT_EQ(s.state(), State::kLoggedOut);
  s.service().RequestLogout();
  EXPECT_EQ(s.service().RequestLogin(), 2);
  s.RunFor(10 * 60 * 1000);
  EXPECT_EQ(s.driver().Logins(), 0) << "still 22:24";
  s.RunFor(10 * 60 * 1000, [&] { return s.state() == State::kLoggedIn; });
  EXPECT_EQ(s.state(), State::kLoggedIn) << s.log();
  EXPECT_EQ(s.driver().Logins(), 1);
}

}  // namespace
