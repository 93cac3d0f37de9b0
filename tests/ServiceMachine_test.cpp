// The service's state machine in-process: a fake family driver whose steps
// the test scripts (and holds at a gate, as a slow network would), a stepped
// clock, and the loop turned by hand. Drops, pacing, stops, reloads and
// requests in each state run in milliseconds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/CResolver.h"
#include "methods/CAuthDigital.h"
#include "methods/CAuthHP.h"
#include "methods/CAuthToshiba.h"
#include "methods/Detection.h"
#include "service/ExitStatus.h"
#include "service/FamilyDrivers.h"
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

constexpr const char kSecret[] = "pw-InProcess7";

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
    if (!open_ && wake_fd_ >= 0) {
      // The loop, waiting for the step to end, learns that it is held.
      ssize_t n = write(wake_fd_, "g", 1);
      (void)n;  // full: a wake-up is pending already
    }
    changed_.wait(hold, [this] { return open_; });
    --waiting_;
  }
  /// A byte goes to fd whenever a step comes to the closed gate.
  void WakeOnArrival(int fd) {
    std::lock_guard<std::mutex> hold(mutex_);
    wake_fd_ = fd;
  }
  /// A step is held here (one just let go is not).
  bool Waiting() {
    std::lock_guard<std::mutex> hold(mutex_);
    return waiting_ > 0 && !open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
  int wake_fd_ = -1;
};

/// What the fake provider answers, and what it saw. The steps run on the
/// service's worker: every field is behind the mutex.
struct Script {
  std::mutex mutex;
  std::deque<int> login_codes;  // empty: 0, logged in
  std::deque<int> probe_codes;  // empty: 0, "User is logged in"
  std::deque<int> send_codes;   // empty: 0
  int logout_code = 0;
  /// The provider asks for keep-alives (a request pipe) or this side sends.
  bool sends = false;
  /// The logout runs on a store of its own: requests are answered meanwhile.
  bool logout_beside = false;
  Gate detect_gate, login_gate, logout_gate, probe_gate, send_gate;

  std::vector<long long> login_at;
  std::vector<std::string> login_users;
  std::vector<std::string> logout_users;
  int probes = 0;
  int sends_done = 0;

  /// Scripts the answers of steps to come (one may be running).
  void Set(std::deque<int>* codes, std::deque<int> values) {
    std::lock_guard<std::mutex> hold(mutex);
    *codes = std::move(values);
  }
  int Next(std::deque<int>* codes) {
    std::lock_guard<std::mutex> hold(mutex);
    if (codes->empty()) return 0;
    int code = codes->front();
    codes->pop_front();
    return code;
  }
  // What the steps saw, read under the lock (a step may be running).
  std::vector<long long> LoginTimes() {
    std::lock_guard<std::mutex> hold(mutex);
    return login_at;
  }
  std::vector<std::string> LoginUsers() {
    std::lock_guard<std::mutex> hold(mutex);
    return login_users;
  }
  std::vector<std::string> LogoutUsers() {
    std::lock_guard<std::mutex> hold(mutex);
    return logout_users;
  }
  int Probes() {
    std::lock_guard<std::mutex> hold(mutex);
    return probes;
  }
  bool AnyWaiting() {
    return detect_gate.Waiting() || login_gate.Waiting() || logout_gate.Waiting() ||
           probe_gate.Waiting() || send_gate.Waiting();
  }
  void OpenAll() {
    for (Gate* g : {&detect_gate, &login_gate, &logout_gate, &probe_gate, &send_gate}) g->Open();
  }
  void WakeOnArrival(int fd) {
    for (Gate* g : {&detect_gate, &login_gate, &logout_gate, &probe_gate, &send_gate}) {
      g->WakeOnArrival(fd);
    }
  }
};

class FakeMethod : public CAuthentication {
 public:
  int Login(const char*, const char*) override { return -1; }
  int Logout() override { return -1; }
  int DoKA() override { return -1; }
};

// The fake family's row: it logs in; the rest is the driver's own.
const Family kFakeFamily = {"Fake", "a fake system",          "", nullptr, true,
                            false,  KeepAliveKind::kAnswered, {}, {},      nullptr};

/// A family whose steps are the script's. Its codes: 0 logged in, below 0
/// worth a retry, 1 to 99 fatal with that exit status, 100 and more a
/// retry after RetryMax.
class FakeDriver : public service::SessionDriver {
 public:
  FakeDriver(Script& script, const SteppedClock& clock)
      : SessionDriver(std::make_unique<FakeMethod>(), kFakeFamily), script_(script), clock_(clock) {
    if (pipe2(requests_, O_CLOEXEC | O_NONBLOCK) != 0) requests_[0] = requests_[1] = -1;
  }
  ~FakeDriver() override {
    close(requests_[0]);
    close(requests_[1]);
  }
  /// The write end: a byte 'r' is a Keep-Alive Request, 'j' junk.
  int RequestWriter() const { return requests_[1]; }
  /// Bytes written that the service has not read yet.
  bool Pending() const {
    int n = 0;
    return ioctl(requests_[0], FIONREAD, &n) == 0 && n > 0 && !script_.sends;
  }

  int Login(const char* user, const char*) override {
    {
      std::lock_guard<std::mutex> hold(script_.mutex);
      script_.login_at.push_back(clock_.MonotonicMs());
      script_.login_users.push_back(user);
    }
    script_.login_gate.Pass();
    int code = script_.Next(&script_.login_codes);
    if (code == 0) user_ = user;
    return code;
  }
  int Logout() override {
    script_.logout_gate.Pass();
    std::lock_guard<std::mutex> hold(script_.mutex);
    script_.logout_users.push_back(user_);
    if (script_.logout_code < 0) Method().RecordError("fake logout refused");
    return script_.logout_code;
  }
  int SendKeepAlive() override {
    script_.send_gate.Pass();
    int code = script_.Next(&script_.send_codes);
    Method().RecordError(code == 0 ? "KeepAlive packet sent successfully"
                                   : "Error sending KeepAlive packet");
    std::lock_guard<std::mutex> hold(script_.mutex);
    ++script_.sends_done;
    return code;
  }
  void BeginProbe() override {}
  int Probe() override {
    script_.probe_gate.Pass();
    {
      std::lock_guard<std::mutex> hold(script_.mutex);
      ++script_.probes;
    }
    return script_.Next(&script_.probe_codes);
  }
  ProbeAnswer EndProbe(int code, std::string* text) override {
    *text = code == 0 ? "User is logged in (0)"
                      : "User is NOT logged in (" + std::to_string(code) + ")";
    return code == 0    ? ProbeAnswer::kLoggedIn
           : code == -8 ? ProbeAnswer::kNotLoggedIn
                        : ProbeAnswer::kNoAnswer;
  }

  LoginVerdict Judge(int code) override {
    LoginVerdict v;
    v.code = code;
    v.error = "fake refusal";
    if (code == 0) {
      v.kind = LoginVerdict::kLoggedIn;
    } else if (code < 0) {
      v.cause = "login failed: fake (" + std::to_string(code) + ")";
    } else if (code >= 100) {
      v.kind = LoginVerdict::kRetryAfterMax;
      v.cause = "login refused: fake (status " + std::to_string(code) + ")";
    } else {
      v.kind = LoginVerdict::kFatal;
      v.exit_status = code;
      v.cause = "fake refusal (" + std::to_string(code) + ")";
    }
    return v;
  }
  int RequestFd() override { return script_.sends ? -1 : requests_[0]; }
  RequestOutcome AnswerRequests() override {
    RequestOutcome out;
    char byte = 0;
    if (read(requests_[0], &byte, 1) != 1) return out;
    out.request = byte == 'r';
    out.answered = out.request;
    if (byte == 'j') out.fault = "Keep-Alive packet was not valid (-5)";
    return out;
  }
  double SendInterval() override { return script_.sends ? 30 : 0; }
  // -1: the keep-alive server's look-up went unanswered.
  bool SendAgainSoon(int code) override { return code == -1; }
  bool BeginLogout() override { return script_.logout_beside; }
  double DefaultSessionTimeout() override { return 45; }

 private:
  Script& script_;
  const SteppedClock& clock_;
  int requests_[2] = {-1, -1};
  std::string user_;
};

/// How long a step that is neither held nor ended may take in real time.
constexpr int kStepWaitMs = 60 * 1000;

/// A service in this process on the fake family and a stepped clock.
class Machine {
 public:
  explicit Machine(const std::string& extra = "") {
    service::Log().SetSink([this](service::Level level, const std::string& line) {
      const char* word = level == service::Level::kError     ? "error"
                         : level == service::Level::kWarning ? "warning"
                         : level == service::Level::kNotice  ? "notice"
                                                             : "info";
      std::lock_guard<std::mutex> hold(log_mutex_);
      log_ += std::string(word) + ": " + line + "\n";
    });
    std::string pw = dir_.Write("pw", std::string(kSecret) + "\n");
    chmod(pw.c_str(), 0600);
    // The resolver is never asked: the fake family needs no look-up.
    base_ = "Username = bob\nPasswordFile = " + pw +
            "\nControlSocket = none\nDomain = fake.test\nNameServer = 127.0.0.1\n";
    config_ = dir_.Write("tovra.conf", base_ + extra);
    auto driver = std::make_unique<FakeDriver>(script, clock);
    driver_ = driver.get();
    pending_ = std::move(driver);
    service::ServiceOptions options;
    options.config_path = config_;
    service::ServiceSeams seams;
    seams.clock = &clock;
    seams.process = false;
    seams.notify = [this](const std::string& m) { notes.push_back(m); };
    seams.detect = [this](const std::string&) {
      script.detect_gate.Pass();
      service::DetectedDriver found;
      found.driver = std::move(pending_);
      return found;
    };
    service_ = std::make_unique<Service>(options, std::move(seams));
    // A step that comes to a closed gate wakes the loop, as its end does.
    if (pipe2(arrivals_, O_CLOEXEC | O_NONBLOCK) == 0) {
      script.WakeOnArrival(arrivals_[1]);
      service_->Loop().Watch(arrivals_[0], POLLIN, [this](short) {
        char bytes[64];
        while (read(arrivals_[0], bytes, sizeof bytes) > 0) {
        }
      });
    }
  }
  ~Machine() {
    script.OpenAll();
    service_.reset();
    script.WakeOnArrival(-1);
    for (int fd : arrivals_) {
      if (fd >= 0) close(fd);
    }
    service::Log().SetSink(nullptr);
  }

  bool Start() {
    int status = 0;
    bool started = service_->Start(&status);
    if (!started) ADD_FAILURE() << log();
    return started;
  }
  Service& service() { return *service_; }
  FakeDriver& driver() { return *driver_; }
  std::string log() {
    std::lock_guard<std::mutex> hold(log_mutex_);
    return log_;
  }
  void Rewrite(const std::string& extra) { dir_.Write("tovra.conf", base_ + extra); }
  void Request(char byte) { ASSERT_EQ(write(driver_->RequestWriter(), &byte, 1), 1); }
  State state() { return service_->Snapshot().state; }

  /// Turns the loop for ms of the stepped clock: a step that is not held at
  /// a gate is waited for in real time (it is about to end, or to come to a
  /// gate: either wakes the loop), otherwise the clock jumps to the next
  /// timer. Stops early when until() holds.
  void RunFor(long long ms, const std::function<bool()>& until = nullptr) {
    const long long end = clock.MonotonicMs() + ms;
    service::EventLoop& loop = service_->Loop();
    for (int turns = 0; turns < 200000 && !loop.Quitting(); ++turns) {
      if (service_->StepStillRunning() && !script.AnyWaiting()) {
        // The wait is the clock's, bounded by the next timer. The steps here
        // take no stepped time: one that outlasted the timer would have let
        // the clock jump meanwhile.
        const long long before = clock.MonotonicMs();
        loop.Turn(kStepWaitMs);
        if (clock.MonotonicMs() != before) {
          ADD_FAILURE() << "a step took longer than the next timer, "
                        << clock.MonotonicMs() - before << " ms";
        }
        continue;
      }
      loop.Turn(0);
      if (loop.Quitting() || (until && until())) return;
      if (service_->StepStillRunning() && !script.AnyWaiting()) continue;
      if (driver_ != nullptr && driver_->Pending() &&
          service_->Snapshot().state == State::kLoggedIn) {
        continue;
      }
      const long long now = clock.MonotonicMs();
      const long long next = loop.NextDueMs();
      if (next >= 0 && next <= now) continue;
      if (now >= end) return;
      clock.Advance((next < 0 || next > end ? end : next) - now);
    }
  }
  /// Runs until the state is `state` (at most ms of the stepped clock).
  bool RunUntil(State wanted, long long ms = 3600 * 1000) {
    RunFor(ms, [&] { return state() == wanted; });
    return state() == wanted;
  }
  int CountLog(const std::string& text) { return CountOf(log(), text); }

  SteppedClock clock;
  Script script;
  std::vector<std::string> notes;

 private:
  TempDir dir_;
  std::string base_;
  std::string config_;
  std::mutex log_mutex_;
  std::string log_;
  FakeDriver* driver_ = nullptr;
  std::unique_ptr<service::SessionDriver> pending_;
  std::unique_ptr<Service> service_;
  int arrivals_[2] = {-1, -1};
};

/// Keep-Alive Requests every `gap` ms, n of them.
void Requests(Machine& m, int n, long long gap) {
  for (int i = 0; i < n; ++i) {
    m.Request('r');
    m.RunFor(gap);
  }
}

// READY=1 goes out before any step has ended, whatever the network does.
TEST(ServiceMachine, ReadyBeforeTheFirstStepEnds) {
  Machine m;
  m.script.detect_gate.Close();
  ASSERT_TRUE(m.Start());
  ASSERT_FALSE(m.notes.empty());
  EXPECT_EQ(m.notes[0], "READY=1\nSTATUS=logging in as bob");
  m.RunFor(60 * 1000);
  EXPECT_EQ(m.state(), State::kLoggingIn);
  m.script.detect_gate.Open();
  ASSERT_TRUE(m.RunUntil(State::kLoggedIn));
  EXPECT_EQ(m.notes.back(), "STATUS=logged in as bob (Fake)");
  EXPECT_EQ(CountOf(m.log(), kSecret), 0);
}

// Each kind of drop gives one re-login, and the session after it is kept.
TEST(ServiceMachine, EachDropKindGivesOneRelogin) {
  const struct {
    const char* name;
    const char* config;
    bool sends;
    std::function<void(Machine&)> drop;
    const char* cause;
  } cases[] = {
      {"silence", "SessionTimeout = 45\nProbeInterval = 0\n", false,
       [](Machine& m) { m.RunFor(46 * 1000); }, "no Keep-Alive Request for 45 s"},
      {"two probes", "ProbeInterval = 60\n", false,
       [](Machine& m) {
         m.script.Set(&m.script.probe_codes, {-8, -8});
         // Requests keep coming: only the probe can tell.
         for (int i = 0; i < 10 && m.state() == State::kLoggedIn; ++i) Requests(m, 1, 15000);
       },
       "the login probe said not logged in 2 times in a row"},
      {"early probe", "ProbeInterval = 60\n", false,
       [](Machine& m) {
         Requests(m, 4, 15000);
         m.script.Set(&m.script.probe_codes, {-8});
         m.RunFor(10 * 1000);
       },
       "the login probe said not logged in after 23 s without a Keep-Alive Request"},
      {"failed send", "ProbeInterval = 0\n", true,
       [](Machine& m) {
         // The next send fails: the one after the login, or 30 s later.
         m.script.Set(&m.script.send_codes, {-4});
         m.RunFor(31 * 1000);
       },
       "a keep-alive could not be sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(c.config);
    m.script.sends = c.sends;
    ASSERT_TRUE(m.Start());
    ASSERT_TRUE(m.RunUntil(State::kLoggedIn));
    c.drop(m);
    EXPECT_EQ(m.CountLog("warning: session dropped: " + std::string(c.cause)), 1) << m.log();
    ASSERT_TRUE(m.RunUntil(State::kLoggedIn, 400 * 1000)) << m.log();
    // The new session holds: requests answered (or sends made) for a while.
    if (c.sends) {
      m.RunFor(300 * 1000);
    } else {
      Requests(m, 20, 15000);
    }
    EXPECT_EQ(m.state(), State::kLoggedIn) << m.log();
    EXPECT_EQ(m.script.LoginUsers().size(), 2u) << m.log();
    EXPECT_EQ(m.service().Snapshot().relogins, 1u);
  }
}

// An early probe answered "logged in" keeps the session, and none follows
// until the next request; ProbeInterval = 0 turns both kinds off.
TEST(ServiceMachine, TheEarlyProbeFollowsTheLearntInterval) {
  {
    Machine m("ProbeInterval = 600\nSessionTimeout = 300\n");
    ASSERT_TRUE(m.Start());
    ASSERT_TRUE(m.RunUntil(State::kLoggedIn));
    // Two requests teach nothing; the third does (15 s, at least 1 s).
    Requests(m, 2, 15000);
    m.RunFor(60 * 1000);
    EXPECT_EQ(m.script.Probes(), 0);
    Requests(m, 3, 15000);
    m.RunFor(8 * 1000);  // 23 s after the last request: 1.5 x 15 s has passed
    EXPECT_EQ(m.script.Probes(), 1);
    m.RunFor(200 * 1000);
    EXPECT_EQ(m.script.Probes(), 1) << "a second early probe without a request between";
    EXPECT_EQ(m.state(), State::kLoggedIn);
    Requests(m, 1, 30000);
    EXPECT_EQ(m.script.Probes(), 2);
    // "Not logged in" is a drop at once; the interval is the provider's and
    // outlives the session: one request of the next is enough.
    m.script.Set(&m.script.probe_codes, {-8});
    Requests(m, 1, 40000);
    EXPECT_EQ(m.script.Probes(), 3);
    ASSERT_TRUE(m.RunUntil(State::kLoggedIn, 60 * 1000)) << m.log();
    Requests(m, 1, 40000);
    EXPECT_EQ(m.script.Probes(), 4) << m.log();
  }
  {
    Machine m("ProbeInterval = 0\nSessionTimeout = 300\n");
    ASSERT_TRUE(m.Start());
    ASSERT_TRUE(m.RunUntil(State::kLoggedIn));
    Requests(m, 5, 15000);
    m.RunFor(200 * 1000);
    EXPECT_EQ(m.script.Probes(), 0);
    EXPECT_EQ(m.CountLog("session dropped: no Keep-Alive Request for 300 s"), 0);
    m.RunFor(100 * 1000);
    EXPECT_EQ(m.CountLog("session dropped: no Keep-Alive Request for 300 s"), 1) << m.log();
  }
}

// A hundred failed attempts: each delay drawn between RetryMin and the
// doubling cap, never two starts closer than HoldOff, and the draws spread.
TEST(ServiceMachine, BackoffWithJitterAndHoldOffOverAHundredAttempts) {
  Machine m("RetryMin = 5\nRetryMax = 300\nHoldOff = 10\n");
  for (int i = 0; i < 100; ++i) m.script.login_codes.push_back(-4);
  ASSERT_TRUE(m.Start());
  m.RunFor(100 * 300 * 1000, [&] { return m.script.LoginTimes().size() >= 101; });
  ASSERT_GE(m.script.LoginTimes().size(), 101u) << m.log();
  const std::vector<long long> times = m.script.LoginTimes();
  std::vector<long long> gaps;
  for (size_t i = 1; i < times.size(); ++i) {
    gaps.push_back(times[i] - times[i - 1]);
  }
  double cap = 5;
  for (size_t i = 0; i < gaps.size(); ++i) {
    cap = std::min(300.0, cap * 2);
    EXPECT_GE(gaps[i], 10000) << i;           // HoldOff
    EXPECT_LE(gaps[i], cap * 1000 + 1) << i;  // the cap after i+1 failures
  }
  // Once the cap is reached the draws cover its range.
  auto [low, high] = std::minmax_element(gaps.begin() + 10, gaps.end());
  EXPECT_LT(*low, 100 * 1000);
  EXPECT_GT(*high, 250 * 1000);
  // The hundred-and-first attempt has started; it logs in.
  EXPECT_TRUE(m.RunUntil(State::kLoggedIn, 1000));
  EXPECT_EQ(m.CountLog("warning: login failed: fake (-4); logging in again in "), 100);
}

// A session that proved itself (a keep-alive and min(RetryMax, 2 x
// SessionTimeout)) starts the back-off afresh; a short one does not.
TEST(ServiceMachine, AProvenSessionStartsTheBackoffAfresh) {
  for (bool proven : {true, false}) {
    SCOPED_TRACE(proven ? "proven" : "short");
    Machine m(
        "RetryMin = 5\nRetryMax = 300\nHoldOff = 1\nSessionTimeout = 45\nProbeInterval = 0\n");
    for (int i = 0; i < 6; ++i) m.script.login_codes.push_back(-4);
    ASSERT_TRUE(m.Start());
    ASSERT_TRUE(m.RunUntil(State::kLoggedIn));
    // Six failures: the cap is 300 s by now. A proven session lasts 105 s,
    // more than 2 x 45 s, with requests answered; a short one ends in silence.
    if (proven) Requests(m, 7, 15000);
    m.script.Set(&m.script.login_codes, {-4, -4, -4, -4});
    // Each wait as the retry is scheduled (a login step may end within the
    // turn that started it, so the states are taken as they are entered).
    std::vector<long long> waits;
    State last = m.state();
    m.service().SetStateListener([&](const service::ServiceSnapshot& s) {
      if (s.state == State::kRetrying && last != State::kRetrying)
        waits.push_back(s.next_retry_seconds);
      last = s.state;
    });
    m.RunFor(3600 * 1000, [&] { return waits.size() >= 5; });
    ASSERT_GE(waits.size(), 5u) << m.log();
    if (proven) {
      // From RetryMin again: caps of 10, 20, 40, 80, 160 s.
      for (size_t i = 0; i < waits.size(); ++i) EXPECT_LE(waits[i], 10 << i) << i << m.log();
    } else {
      // Still at the 300 s cap: five draws all under 20 s would be a fluke of
      // about 1 in 10^6.
      EXPECT_GT(*std::max_element(waits.begin(), waits.end()), 20) << m.log();
    }
  }
}

// A stop during an attempt waits for it; the session it made is logged off
// without hooks and the service ends with 0. One whose attempt never ends
// leaves at StopTimeout; one during detection leaves at once.
TEST(ServiceMachine, AStopDuringAnAttempt) {
  {
    Machine m;
    m.script.login_gate.Close();
    ASSERT_TRUE(m.Start());
    m.RunFor(1000);
    ASSERT_TRUE(m.service().Attempting());
    std::string said;
    m.service().RequestStop([&](int, const std::string& message) { said = message; });
    EXPECT_EQ(said, "stopping when the login attempt ends");
    m.script.login_gate.Open();
    m.RunFor(1000);
    EXPECT_TRUE(m.service().Loop().Quitting());
    EXPECT_EQ(m.service().Finish(), 0);
    EXPECT_EQ(m.script.LogoutUsers(), std::vector<std::string>{"bob"});
    EXPECT_EQ(m.CountLog("notice: logged in as bob (Fake); logging off as asked meanwhile"), 1);
    EXPECT_EQ(m.CountLog("notice: logged in as bob (Fake)\n"), 0) << m.log();
  }
  {
    Machine m("StopTimeout = 7\n");
    m.script.login_gate.Close();
    ASSERT_TRUE(m.Start());
    m.RunFor(1000);
    const long long asked = m.clock.MonotonicMs();
    m.service().RequestStop();
    m.RunFor(60 * 1000);
    EXPECT_TRUE(m.service().Loop().Quitting());
    EXPECT_EQ(m.clock.MonotonicMs() - asked, 7000);
    EXPECT_TRUE(m.service().StepStillRunning());
    EXPECT_EQ(m.service().Finish(), 0);
    EXPECT_EQ(m.CountLog("the stop did not end within StopTimeout (7 s): leaving now"), 1);
  }
  {
    Machine m;
    m.script.detect_gate.Close();
    ASSERT_TRUE(m.Start());
    m.RunFor(1000);
    const long long asked = m.clock.MonotonicMs();
    m.service().RequestStop();
    m.RunFor(1);
    EXPECT_TRUE(m.service().Loop().Quitting());
    EXPECT_EQ(m.clock.MonotonicMs() - asked, 0) << "nothing to wait for during detection";
  }
}

// A stop while a logout server answers late: the stop client is answered
// when the logout ends; StopTimeout bounds the whole.
TEST(ServiceMachine, AStopWhileLoggedInAnswersWhenTheLogoutEnds) {
  Machine m("StopTimeout = 20\n");
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(m.RunUntil(State::kLoggedIn));
  m.script.logout_gate.Close();
  std::string said;
  m.service().RequestStop([&](int, const std::string& message) { said = message; });
  m.RunFor(5000);
  EXPECT_EQ(said, "");
  // Meanwhile everything else is answered.
  EXPECT_EQ(m.service().Snapshot().state, State::kLoggedIn);
  m.script.logout_gate.Open();
  m.RunFor(100);
  EXPECT_EQ(said, "stopped");
  EXPECT_EQ(m.service().Finish(), 0);
  EXPECT_EQ(m.CountLog("notice: logged out as bob (Fake)"), 1);
}

// Logout and login requests in each state.
TEST(ServiceMachine, LogoutAndLoginInEachState) {
  {
    // Logged in: the logout's answer comes when its step ends.
    Machine m;
    ASSERT_TRUE(m.Start());
    ASSERT_TRUE(m.RunUntil(State::kLoggedIn));
    EXPECT_EQ(m.service().RequestLogin(), 1);
    m.script.logout_gate.Close();
    std::string said;
    m.service().RequestLogout([&](int, const std::string& message) { said = message; });
    m.RunFor(3000);
    EXPECT_EQ(said, "");
    m.script.logout_gate.Open();
    ASSERT_TRUE(m.RunUntil(State::kLoggedOut));
    EXPECT_EQ(said, "logged out");
    // Logged out stays so.
    m.RunFor(3600 * 1000);
    EXPECT_EQ(m.state(), State::kLoggedOut);
    m.service().RequestLogout([&](int, const std::string& message) { said = message; });
    EXPECT_EQ(said, "not logged in; staying logged out");
    // A login waits for HoldOff after the last attempt, then logs in.
    EXPECT_EQ(m.service().RequestLogin(), 0);
    EXPECT_EQ(m.state(), State::kRetrying);
    ASSERT_TRUE(m.RunUntil(State::kLoggedIn));
    EXPECT_EQ(m.service().Snapshot().relogins, 1u);
  }
  {
    // Retrying: logged out at once, the retry forgotten.
    Machine m;
    m.script.Set(&m.script.login_codes, {-4});
    ASSERT_TRUE(m.Start());
    ASSERT_TRUE(m.RunUntil(State::kRetrying));
    std::string said;
    m.service().RequestLogout([&](int, const std::string& message) { said = message; });
    EXPECT_EQ(said, "not logged in; staying logged out");
    m.RunFor(3600 * 1000);
    EXPECT_EQ(m.state(), State::kLoggedOut);
    EXPECT_EQ(m.script.LoginUsers().size(), 1u);
  }
  {
    // Logging in: noted, the session the attempt makes is logged off; a
    // login asked after it is the running attempt and voids the logout.
    for (bool login_after : {false, true}) {
      Machine m;
      m.script.login_gate.Close();
      ASSERT_TRUE(m.Start());
      m.RunFor(1000);
      std::string said;
      m.service().RequestLogout([&](int, const std::string& message) { said = message; });
      EXPECT_EQ(said, "logging off when the login attempt ends");
      if (login_after) {
        EXPECT_EQ(m.service().RequestLogin(), 0);
      }
      m.script.login_gate.Open();
      m.RunFor(1000);
      EXPECT_EQ(m.state(), login_after ? State::kLoggedIn : State::kLoggedOut) << m.log();
      EXPECT_EQ(m.script.LogoutUsers().size(), login_after ? 0u : 1u);
    }
  }
}

// A reload during an attempt follows its end; one that changes the user logs
// the session off as the old user, then in as the new one, and the status
// shows the session's own user all along. A reload that changes nothing the
// session depends on keeps it.
TEST(ServiceMachine, ReloadDuringAnAttemptAndReloadsThatChangeTheSession) {
  Machine m("ProbeInterval = 0\n");
  m.script.login_gate.Close();
  ASSERT_TRUE(m.Start());
  m.RunFor(1000);
  m.Rewrite("ProbeInterval = 0\nUsername = alice\n");
  std::string error;
  EXPECT_TRUE(m.service().RequestReload(&error));
  EXPECT_EQ(m.CountLog("reload requested; reloading when the login attempt ends"), 1);
  EXPECT_EQ(m.service().Snapshot().user, "bob");
  m.script.logout_gate.Close();
  m.script.login_gate.Open();
  m.RunFor(1000);
  // Logged in as bob; the reload now logs bob off first.
  EXPECT_EQ(m.service().Snapshot().user, "bob");
  EXPECT_EQ(m.CountLog("notice: Username changed: logging off as bob, then logging in as alice"), 1)
      << m.log();
  m.script.logout_gate.Open();
  ASSERT_TRUE(m.RunUntil(State::kLoggedIn, 60 * 1000));
  EXPECT_EQ(m.script.LogoutUsers(), std::vector<std::string>{"bob"});
  EXPECT_EQ(m.script.LoginUsers(), (std::vector<std::string>{"bob", "alice"}));
  EXPECT_EQ(m.service().Snapshot().user, "alice");
  EXPECT_EQ(m.CountLog("notice: logged out as bob (Fake)"), 1);
  EXPECT_EQ(m.CountLog("notice: logged in as alice (Fake)"), 1);

  // A hook or a timing: the session stays.
  m.Rewrite("ProbeInterval = 0\nUsername = alice\nHookTimeout = 5\nSessionTimeout = 100\n");
  EXPECT_TRUE(m.service().RequestReload(&error)) << error;
  m.RunFor(1000);
  EXPECT_EQ(m.state(), State::kLoggedIn);
  EXPECT_EQ(m.script.LoginUsers().size(), 2u);
  // A server's address: a new session.
  m.Rewrite("ProbeInterval = 0\nUsername = alice\nLoginAddress = 127.0.0.2\n");
  EXPECT_TRUE(m.service().RequestReload(&error)) << error;
  ASSERT_TRUE(m.RunUntil(State::kLoggedIn, 60 * 1000));
  EXPECT_EQ(m.script.LoginUsers().size(), 3u);
  EXPECT_EQ(m.CountLog("notice: LoginAddress changed: logging off, then logging in with the "
                       "new settings"),
            1);
}

// A stop or a logout while a reload logs the old session off finds nothing
// more to log off: one logout in all.
TEST(ServiceMachine, AStopOrLogoutDuringAReloadsLogoutLogsOffOnce) {
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "logout");
    Machine m("ProbeInterval = 0\n");
    ASSERT_TRUE(m.Start());
    ASSERT_TRUE(m.RunUntil(State::kLoggedIn));
    m.Rewrite("ProbeInterval = 0\nUsername = alice\n");
    m.script.logout_gate.Close();
    std::string error;
    ASSERT_TRUE(m.service().RequestReload(&error)) << error;
    m.RunFor(1000);
    std::string said;
    auto answer = [&](int, const std::string& message) { said = message; };
    if (stop) {
      m.service().RequestStop(answer);
    } else {
      m.service().RequestLogout(answer);
    }
    m.script.logout_gate.Open();
    m.RunFor(5000);
    EXPECT_EQ(m.script.LogoutUsers(), std::vector<std::string>{"bob"}) << m.log();
    EXPECT_EQ(said, stop ? "stopped" : "logged out");
    EXPECT_EQ(m.service().Loop().Quitting(), stop);
    if (!stop) {
      EXPECT_EQ(m.state(), State::kLoggedOut);
      EXPECT_EQ(m.script.LoginUsers().size(), 1u);
    }
  }
}

// Refusals of each class: fatal ones end the service with their status after
// one attempt, a retry limit waits RetryMax.
TEST(ServiceMachine, RefusalsOfEachClass) {
  const struct {
    int code;
    int status;  // -1: still running
    const char* line;
  } cases[] = {
      {service::kExitCredentials, 3, "error: fake refusal (3); not retrying (exit status 3)"},
      {service::kExitClientVersion, 4, "error: fake refusal (4); not retrying (exit status 4)"},
      {service::kExitLocal, 5, "error: fake refusal (5); not retrying (exit status 5)"},
      {101, -1, "warning: login refused: fake (status 101); logging in again in 120 s"},
      {-4, -1, "warning: login failed: fake (-4); logging in again in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Machine m("RetryMax = 120\n");
    m.script.Set(&m.script.login_codes, {c.code});
    ASSERT_TRUE(m.Start());
    m.RunFor(3000);
    EXPECT_EQ(m.CountLog(c.line), 1) << m.log();
    EXPECT_EQ(m.service().Loop().Quitting(), c.status >= 0);
    if (c.status >= 0) {
      EXPECT_EQ(m.service().Finish(), c.status);
    }
    EXPECT_EQ(m.script.LoginUsers().size(), 1u);
  }
}

// Status durations come from the monotonic clock: a wall-clock jump changes
// none of them, and next_retry_seconds is the retry timer's own time left.
TEST(ServiceMachine, StatusTimesIgnoreWallClockSteps) {
  Machine m("ProbeInterval = 0\nSessionTimeout = 3600\n");
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(m.RunUntil(State::kLoggedIn));
  Requests(m, 1, 100 * 1000);
  const long long since = m.service().Snapshot().since;
  m.clock.StepWall(216000 * 3600LL);
  service::ServiceSnapshot s = m.service().Snapshot();
  EXPECT_EQ(s.session_seconds, 100);
  EXPECT_EQ(s.last_keepalive_seconds_ago, 100);
  EXPECT_EQ(s.since, since + 216000 * 3600LL) << "shown as a date, measured on the monotonic clock";
  m.script.Set(&m.script.login_codes, {-4});
  m.RunFor(3600 * 1000, [&] { return m.state() == State::kRetrying; });
  ASSERT_EQ(m.state(), State::kRetrying) << m.log();
  const long long first = m.service().Snapshot().next_retry_seconds;
  m.clock.StepWall(-3600);
  m.RunFor(2000);
  EXPECT_EQ(m.service().Snapshot().next_retry_seconds, first - 2);
}

// A stop logs off whenever the provider may still hold the session: also
// when the keep-alive running as it came failed, or failed before it and
// the service gave the session up. Only the provider's own word that there
// is no session (the probe) spares the logout.
TEST(ServiceMachine, AStopLogsOffWhateverSessionTheProviderMayHold) {
  const struct {
    const char* name;
    const char* config;
    bool sends;
    std::function<void(Machine&)> before_stop;
    size_t logouts;
  } cases[] = {
      {"a keep-alive waits as the stop comes", "ProbeInterval = 0\n", true,
       [](Machine& m) {
         m.script.Set(&m.script.send_codes, {-1, -4});
         m.script.send_gate.Close();
         m.RunFor(31 * 1000);
         ASSERT_TRUE(m.script.send_gate.Waiting());
       },
       1},
      {"a failed keep-alive gave the session up", "ProbeInterval = 0\n", true,
       [](Machine& m) {
         m.script.Set(&m.script.send_codes, {-4});
         ASSERT_TRUE(m.RunUntil(State::kRetrying, 60 * 1000)) << m.log();
       },
       1},
      {"the probe said there is none", "ProbeInterval = 60\nSessionTimeout = 600\n", false,
       [](Machine& m) {
         m.script.Set(&m.script.probe_codes, {-8, -8});
         m.script.Set(&m.script.login_codes, {-4});
         ASSERT_TRUE(m.RunUntil(State::kRetrying, 600 * 1000)) << m.log();
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(c.config);
    m.script.sends = c.sends;
    ASSERT_TRUE(m.Start());
    ASSERT_TRUE(m.RunUntil(State::kLoggedIn));
    c.before_stop(m);
    std::string said;
    m.service().RequestStop([&](int, const std::string& message) { said = message; });
    m.script.send_gate.Open();
    m.RunFor(10 * 1000);
    EXPECT_TRUE(m.service().Loop().Quitting()) << m.log();
    EXPECT_EQ(said, "stopped");
    EXPECT_EQ(m.script.LogoutUsers().size(), c.logouts) << m.log();
  }
}

// A keep-alive that could not be sent because its look-up went unanswered
// is sent again soon; a silence longer than the session's time-out drops.
TEST(ServiceMachine, AKeepAliveThatCouldNotBeSentIsSentAgainSoon) {
  const struct {
    const char* name;
    int unsent;  // sends in a row that find no answer for their look-up
    bool dropped;
  } cases[] = {
      {"one look-up lost", 1, false},
      {"a name server silent for a while", 3, false},
      {"silent past the session's time-out", 12, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m("ProbeInterval = 0\nSessionTimeout = 45\n");
    m.script.sends = true;
    std::deque<int> codes(static_cast<size_t>(c.unsent), -1);
    m.script.Set(&m.script.send_codes, codes);
    ASSERT_TRUE(m.Start());
    ASSERT_TRUE(m.RunUntil(State::kLoggedIn));
    m.RunFor(120 * 1000, [&] { return m.state() != State::kLoggedIn; });
    EXPECT_EQ(m.CountLog("session dropped: a keep-alive could not be sent"), c.dropped ? 1 : 0)
        << m.log();
    EXPECT_EQ(m.CountLog("; sending again in 5 s"), 1) << m.log();
    if (!c.dropped) {
      EXPECT_EQ(m.state(), State::kLoggedIn);
      EXPECT_GE(m.service().Snapshot().keepalives_sent, 2u);
      EXPECT_EQ(m.script.LoginUsers().size(), 1u);
    }
  }
}

// Requests are answered while a logout waits on a store of its own, and a
// logout that fails leaves the session as it was.
TEST(ServiceMachine, RequestsAreAnsweredWhileALogoutWaitsAndAFailedOneKeepsTheSession) {
  for (int logout_code : {0, -4}) {
    SCOPED_TRACE(logout_code);
    Machine m("ProbeInterval = 0\nSessionTimeout = 10\n");
    m.script.logout_beside = true;
    m.script.logout_code = logout_code;
    ASSERT_TRUE(m.Start());
    ASSERT_TRUE(m.RunUntil(State::kLoggedIn));
    m.script.logout_gate.Close();
    int code = 1;
    std::string said;
    m.service().RequestLogout([&](int c, const std::string& message) {
      code = c;
      said = message;
    });
    // A logout server 28 s late; the session's time-out is 10 s.
    Requests(m, 28, 1000);
    EXPECT_EQ(m.service().Snapshot().keepalives_received, 28u) << m.log();
    EXPECT_EQ(m.state(), State::kLoggedIn);
    EXPECT_EQ(code, 1) << "answered before the logout ended";
    m.script.logout_gate.Open();
    m.RunFor(100);
    EXPECT_EQ(code, logout_code);
    if (logout_code == 0) {
      EXPECT_EQ(m.state(), State::kLoggedOut);
      continue;
    }
    EXPECT_EQ(said, "fake logout refused");
    EXPECT_EQ(m.state(), State::kLoggedIn) << m.log();
    Requests(m, 20, 5000);
    EXPECT_EQ(m.state(), State::kLoggedIn) << m.log();
    EXPECT_EQ(m.service().Snapshot().keepalives_received, 48u);
    EXPECT_EQ(m.CountLog("session dropped"), 0) << m.log();
  }
}

// A provider restart after a session that proved itself: one attempt at
// once when the drop is seen (1.5 learnt intervals after the last request),
// then the back-off and HoldOff as ever.
TEST(ServiceMachine, OneAttemptAtOnceAfterAProvenSession) {
  Machine m("ProbeInterval = 600\nSessionTimeout = 45\nRetryMin = 5\nHoldOff = 10\n");
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(m.RunUntil(State::kLoggedIn));
  Requests(m, 8, 15000);  // 105 s, more than twice the time-out
  const long long last_request = m.clock.MonotonicMs() - 15000;
  // The provider restarts: no more requests, and it knows no session.
  m.script.Set(&m.script.probe_codes, {-8});
  m.script.Set(&m.script.login_codes, {-4});
  m.RunFor(600 * 1000, [&] { return m.script.LoginTimes().size() >= 3; });
  const std::vector<long long> times = m.script.LoginTimes();
  ASSERT_EQ(times.size(), 3u) << m.log();
  EXPECT_LE(times[1] - last_request, 23 * 1000) << m.log();
  EXPECT_GE(times[2] - times[1], 10 * 1000) << "HoldOff";
  EXPECT_LE(times[2] - times[1], 10 * 1000 + 1) << "the first back-off: at most 2 x RetryMin";
}

// Junk at the request socket is logged once and counted; requests go on.
TEST(ServiceMachine, KeepAliveFaultsAreLoggedOnceAndCounted) {
  Machine m("ProbeInterval = 0\n");
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(m.RunUntil(State::kLoggedIn));
  for (int i = 0; i < 50; ++i) m.Request('j');
  Requests(m, 2, 15000);
  EXPECT_EQ(m.CountLog("info: keep-alive: Keep-Alive packet was not valid (-5)"), 1);
  EXPECT_EQ(m.service().Snapshot().keepalives_received, 2u);
  m.service().RequestStop();
  m.RunFor(1000);
  EXPECT_EQ(m.CountLog("keep-alive: the failure logged last came 49 more times"), 1) << m.log();
}

// The real drivers classify their methods' codes; the service only acts on
// the verdict. Digital: the Login Response's status, and the Protocol
// Response's refusal of the client with the provider's code and text.
TEST(SessionDrivers, DigitalAndToshibaCodesClassify) {
  const struct {
    const char* name;
    int code;
    int last_status;  // -1 none
    int negotiation;  // 0 none
    const char* message;
    const char* previous;
    LoginVerdict::Kind kind;
    int exit_status;
    int shown_code;
    const char* cause;
  } digital[] = {
      {"wrong password", -6, 2, 0, "Password was not correct", "", LoginVerdict::kFatal, 3, 2,
       "credentials refused: Password was not correct (status 2)"},
      {"version in Login Response", -6, 301, 0, "Client version is not valid", "",
       LoginVerdict::kFatal, 4, 301,
       "client version refused: Client version is not valid (status 301)"},
      {"retry limit", -6, 101, 0, "Login retry limit exceeded", "", LoginVerdict::kRetryAfterMax, 0,
       101, "login refused: Login retry limit exceeded (status 101)"},
      {"server busy", -6, 500, 0, "Unknown status code", "", LoginVerdict::kRetry, 0, 500,
       "login refused: Unknown status code (status 500)"},
      {"local socket", -2, -1, 0, "Unable to bind LocalPort", "", LoginVerdict::kFatal, 5, -2,
       "local fault: Unable to bind LocalPort (-2)"},
      {"silent server", -4, -1, 0, "Login/Logout Failed on login",
       "Error while recieving response from login/logout server", LoginVerdict::kRetry, 0, -4,
       "login failed: Error while recieving response from login/logout server (-4)"},
      {"version in Protocol Response", -4, -1, 300, "Login/Logout Failed on login",
       "Failed to locate login server", LoginVerdict::kFatal, 4, 300,
       "client version refused: Client is out of date (status 300)"},
      {"other Protocol Response status", -4, -1, 500, "Login/Logout Failed on login",
       "Failed to locate login server", LoginVerdict::kRetry, 0, -4,
       "login failed: Failed to locate login server (-4)"},
  };
  for (const auto& c : digital) {
    SCOPED_TRACE(c.name);
    auto method = std::make_unique<CAuthDigital>();
    if (c.last_status >= 0) method->Set("LastStatus", c.last_status);
    method->NegotiationStatus = c.negotiation;
    if (*c.previous != '\0') method->RecordError(c.previous);
    method->RecordError(c.message);
    auto driver = service::MakeDigitalDriver(std::move(method), *FindFamily("Digital"));
    LoginVerdict v = driver->Judge(c.code);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.exit_status, c.exit_status);
    EXPECT_EQ(v.code, c.shown_code);
    EXPECT_EQ(v.cause, c.cause);
  }
  const struct {
    int code;
    const char* message;
    LoginVerdict::Kind kind;
    int exit_status;
  } toshiba[] = {
      {-1, "Username and/or Password too long for the login request", LoginVerdict::kFatal, 2},
      {-6, "Bad Username or Password", LoginVerdict::kFatal, 3},
      {-6, "Error receiving login reply", LoginVerdict::kRetry, 0},
      {-7, "Client version refused", LoginVerdict::kFatal, 4},
      {-3, "Unable to connect to login server", LoginVerdict::kRetry, 0},
  };
  for (const auto& c : toshiba) {
    SCOPED_TRACE(c.message);
    auto method = std::make_unique<CAuthToshiba>();
    method->RecordError(c.message);
    auto driver = service::MakeToshibaDriver(std::move(method), *FindFamily("Toshiba"));
    LoginVerdict v = driver->Judge(c.code);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.exit_status, c.exit_status);
  }
  // A Toshiba keep-alive that never left (its server's look-up, the local
  // address) is sent again; one the socket refused is a drop.
  auto toshiba_driver =
      service::MakeToshibaDriver(std::make_unique<CAuthToshiba>(), *FindFamily("Toshiba"));
  for (int code : {-1, -2, -3, -4}) {
    EXPECT_EQ(toshiba_driver->SendAgainSoon(code), code >= -2) << code;
  }
  LoginVerdict hp;
  auto driver = service::MakeHpDriver(std::make_unique<CAuthHP>(), *FindFamily("HP"));
  ASSERT_TRUE(driver->CannotLogIn(&hp));
  EXPECT_EQ(hp.exit_status, service::kExitNoLoginProtocol);
  EXPECT_EQ(hp.cause, "the provider runs an HP system, which has no login protocol");
}

}  // namespace

/// Local time is UTC for the test's span (the schedule reads the C
/// library's local time), the zone before it afterwards.
class UtcZone {
 public:
  UtcZone() {
    const char* tz = getenv("TZ");
    had_ = tz != nullptr;
    if (had_) old_ = tz;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  ~UtcZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The clock starts at 22:13:20 UTC. Inside a range the session is logged
// off and a login waits; at the range's end it logs in again, also when the
// wall clock jumps across the end.
TEST(ServiceMachine, OfflineHoursLogOffAndBackOn) {
  UtcZone utc;
  Machine m("ProbeInterval = 0\nSessionTimeout = 100000\nOfflineHours = 23:00-01:00\n");
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(m.RunUntil(State::kLoggedIn));
  EXPECT_FALSE(m.service().Offline());
  // 46 min 40 s to 23:00, checked within a minute of it.
  ASSERT_TRUE(m.RunUntil(State::kLoggedOut, 2800 * 1000 + 60 * 1000)) << m.log();
  EXPECT_EQ(m.script.LogoutUsers().size(), 1u);
  EXPECT_TRUE(m.service().Offline());
  EXPECT_EQ(m.service().Snapshot().offline_until, "01:00");
  EXPECT_EQ(m.notes.back(), "STATUS=offline until 01:00");
  EXPECT_EQ(m.service().RequestLogin(), 2);
  m.RunFor(110 * 60 * 1000);
  EXPECT_EQ(m.state(), State::kLoggedOut) << "still 00:50";
  ASSERT_TRUE(m.RunUntil(State::kLoggedIn, 11 * 60 * 1000)) << m.log();
  EXPECT_FALSE(m.service().Offline());
  EXPECT_EQ(m.script.LoginUsers().size(), 2u);
  // 01:00 to 23:30 in one step of the wall clock (NTP at boot), and back.
  m.clock.StepWall(22 * 3600 + 30 * 60);
  ASSERT_TRUE(m.RunUntil(State::kLoggedOut, 61 * 1000)) << m.log();
  m.clock.StepWall(-(22 * 3600 + 30 * 60));
  ASSERT_TRUE(m.RunUntil(State::kLoggedIn, 61 * 1000)) << m.log();
  EXPECT_EQ(m.script.LoginUsers().size(), 3u);
  EXPECT_EQ(CountOf(m.log(), kSecret), 0);
}

// Started inside a range: no attempt until its end. A logout asked for
// during the range holds past its end; a reload that drops the range ends
// the stay at once.
TEST(ServiceMachine, OfflineHoursAtStartLogoutsAndReloads) {
  UtcZone utc;
  {
    Machine m("ProbeInterval = 0\nSessionTimeout = 100000\nOfflineHours = 22:00-22:30\n");
    ASSERT_TRUE(m.Start());
    m.RunFor(10 * 60 * 1000);
    EXPECT_EQ(m.state(), State::kLoggedOut);
    EXPECT_TRUE(m.script.LoginUsers().empty());
    ASSERT_TRUE(m.RunUntil(State::kLoggedIn, 8 * 60 * 1000)) << m.log();
  }
  {
    Machine m("ProbeInterval = 0\nSessionTimeout = 100000\nOfflineHours = 22:00-22:30\n");
    ASSERT_TRUE(m.Start());
    m.RunFor(60 * 1000);
    m.service().RequestLogout();
    m.RunFor(3600 * 1000);
    EXPECT_EQ(m.state(), State::kLoggedOut);
    EXPECT_FALSE(m.service().Offline());
    EXPECT_TRUE(m.script.LoginUsers().empty());
  }
  {
    Machine m("ProbeInterval = 0\nSessionTimeout = 100000\nOfflineHours = 20:00-23:59\n");
    ASSERT_TRUE(m.Start());
    m.RunFor(60 * 1000);
    ASSERT_TRUE(m.service().Offline());
    m.Rewrite("ProbeInterval = 0\nSessionTimeout = 100000\n");
    std::string error;
    ASSERT_TRUE(m.service().RequestReload(&error)) << error;
    ASSERT_TRUE(m.RunUntil(State::kLoggedIn, 60 * 1000)) << m.log();
    EXPECT_FALSE(m.service().Offline());
  }
}

// The range begins while the logout or the login attempt that it must end
// is held, and is over before that step ends: the logoff completes, then
// the service logs in again by itself.
TEST(ServiceMachine, OfflineHoursOverBeforeTheirLogoffEndedStillEndInALogin) {
  UtcZone utc;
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
    Machine m(std::string("ProbeInterval = 0\nSessionTimeout = 100000\nOfflineHours = ") + c.range +
              "\n");
    if (c.hold_logout) {
      ASSERT_TRUE(m.Start());
      ASSERT_TRUE(m.RunUntil(State::kLoggedIn, 60 * 1000)) << m.log();
      m.script.logout_gate.Close();
    } else {
      m.script.login_gate.Close();
      ASSERT_TRUE(m.Start());
    }
    // Into the range, and past its end while the step is held.
    m.RunFor(60 * 60 * 1000, [&] { return m.CountLog("offline hours over") > 0; });
    ASSERT_EQ(m.CountLog("offline hours over"), 1) << m.log();
    EXPECT_NE(m.state(), State::kLoggedOut);
    m.script.OpenAll();
    // The logoff ends, and a new session follows it.
    m.RunFor(10 * 60 * 1000,
             [&] { return m.script.LoginUsers().size() == 2 && m.state() == State::kLoggedIn; });
    EXPECT_EQ(m.state(), State::kLoggedIn) << m.log();
    EXPECT_EQ(m.script.LogoutUsers().size(), 1u);
    EXPECT_EQ(m.script.LoginUsers().size(), 2u);
  }
}

// A logout asked for while a login attempt runs, before a range begins,
// holds past the range's end, whether the attempt ends inside the range or
// after it: no login follows it.
TEST(ServiceMachine, ALogoutAskedBeforeOfflineHoursHoldsPastTheirEnd) {
  UtcZone utc;
  for (const bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "the attempt ends inside the range" : "it ends after the range");
    Machine m("ProbeInterval = 0\nSessionTimeout = 100000\nOfflineHours = 22:14-22:15\n");
    m.script.login_gate.Close();
    ASSERT_TRUE(m.Start());
    m.RunFor(30 * 1000);
    ASSERT_TRUE(m.script.login_gate.Waiting());
    m.service().RequestLogout();
    const std::string mark = inside ? "offline hours until" : "offline hours over";
    m.RunFor(60 * 60 * 1000, [&] { return m.CountLog(mark) > 0; });
    ASSERT_EQ(m.CountLog(mark), 1) << m.log();
    m.script.login_gate.Open();
    m.RunFor(60 * 60 * 1000, [&] { return m.script.LoginUsers().size() > 1; });
    EXPECT_EQ(m.state(), State::kLoggedOut) << m.log();
    EXPECT_EQ(m.script.LoginUsers().size(), 1u);
    EXPECT_EQ(m.script.LogoutUsers().size(), 1u);
  }
}

// Inside a range a login is put off until its end, as the refusal says,
// also after a logout asked for in the range.
TEST(ServiceMachine, ALoginAskedInsideOfflineHoursFollowsTheirEnd) {
  UtcZone utc;
  Machine m("ProbeInterval = 0\nSessionTimeout = 100000\nOfflineHours = 22:00-22:30\n");
  ASSERT_TRUE(m.Start());
  m.RunFor(60 * 1000);
  ASSERT_EQ(m.state(), State::kLoggedOut);
  m.service().RequestLogout();
  EXPECT_EQ(m.service().RequestLogin(), 2);
  m.RunFor(10 * 60 * 1000);
  EXPECT_TRUE(m.script.LoginUsers().empty()) << "still 22:24";
  ASSERT_TRUE(m.RunUntil(State::kLoggedIn, 10 * 60 * 1000)) << m.log();
  EXPECT_EQ(m.script.LoginUsers().size(), 1u);
}

// A refused reload takes nothing of the new config, not even what it read
// before the fault; a DnsTimeout no longer set gives the default wait back.
TEST(ServiceMachine, ARefusedReloadTakesNothingAndAnUnsetDnsTimeoutGoesBack) {
  const int fallback = CResolver::DefaultTimeout();
  {
    Machine m("ProbeInterval = 0\nDnsTimeout = 7\n");
    ASSERT_TRUE(m.Start());
    ASSERT_TRUE(m.RunUntil(State::kLoggedIn));
    EXPECT_EQ(CResolver::DefaultTimeout(), 7);
    m.Rewrite("ProbeInterval = 0\nDnsTimeout = 9\nPasswordFile = /nonexistent/tovra-pw\n");
    std::string error;
    EXPECT_FALSE(m.service().RequestReload(&error));
    EXPECT_NE(error.find("/nonexistent/tovra-pw"), std::string::npos) << error;
    EXPECT_EQ(CResolver::DefaultTimeout(), 7);
    m.Rewrite("ProbeInterval = 0\n");
    EXPECT_TRUE(m.service().RequestReload(&error)) << error;
    EXPECT_EQ(CResolver::DefaultTimeout(), fallback);
    EXPECT_EQ(m.state(), State::kLoggedIn);
  }
  CResolver::ClearDefaultTimeout();
}
