#ifndef TOVRA_SERVICE_SERVICE_H
#define TOVRA_SERVICE_SERVICE_H

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/LookupReport.h"
#include "platform/Socket.h"
#include "service/Backoff.h"
#include "service/Clock.h"
#include "service/CommonNames.h"
#include "service/Credentials.h"
#include "service/EventLoop.h"
#include "service/Hooks.h"
#include "service/Notify.h"
#include "service/ServiceState.h"
#include "service/SessionDriver.h"
#include "service/StepWorker.h"

namespace service {

class ControlChannel;

/// What the service was asked while a step ran, in the order it carries
/// them out when the step ends: a reload first (what follows uses its
/// settings), the new session a reload asked for, a logout, and the login
/// attempt the retry timer asked for. A stop outranks all of them.
enum class Request { kReload, kRelogin, kLogout, kAttempt };

/// A set of requests, each held once however often it was asked.
class Requests {
 public:
  void Add(Request request) { bits_ |= Bit(request); }
  void Remove(Request request) { bits_ &= ~Bit(request); }
  bool Has(Request request) const { return (bits_ & Bit(request)) != 0; }
  /// The first request held, in the order of service; false when none is.
  bool First(Request* request) const {
    for (Request r : {Request::kReload, Request::kRelogin, Request::kLogout, Request::kAttempt}) {
      if (Has(r)) {
        *request = r;
        return true;
      }
    }
    return false;
  }

 private:
  static unsigned Bit(Request request) { return 1u << static_cast<unsigned>(request); }
  unsigned bits_ = 0;
};

/// How service mode was started.
struct ServiceOptions {
  std::string config_path = "/etc/tovra/tovra.conf";
  /// The password is one line on standard input (the last source tried).
  bool password_stdin = false;
  /// Log lines go to syslog(3) instead of standard error.
  bool use_syslog = false;
  /// With use_syslog: the lines' ident is "tovra.TAG", so that one
  /// system's several services tell apart in one log; empty: "tovra".
  std::string syslog_tag;
};

/// What the service is built on, for tests to replace: the clock, the
/// detection that yields the family's driver, and the process's signals.
struct ServiceSeams {
  /// nullptr: the system's clocks.
  Clock* clock = nullptr;
  /// A step (it may wait on the network), given the Family key: nullptr,
  /// the product's detection.
  std::function<DetectedDriver(const std::string& family)> detect;
  /// The service owns the process: it takes the signals through a signalfd
  /// and keeps its memory out of core dumps (off for a service in a test).
  bool process = true;
  /// Receives every notify message as well (tests).
  std::function<void(const std::string&)> notify;
};

/// The unattended session: detects the family, logs in as Username, keeps
/// the session alive, notices drops and logs in again, paced by the back-off.
///
/// One thread runs the event loop; everything happens in its callbacks. What
/// differs between families is the SessionDriver's; every step that may wait
/// on the network runs on the step worker, one at a time, so the loop goes
/// on answering keep-alives, control clients, signals and the watchdog.
/// While a step that uses the method runs, the loop leaves the method and
/// its store alone, and requests that need them wait for the step's end.
class Service {
 public:
  /// Tells a control client how its request ended: the method's code and
  /// the words; called at once, or when the request's step has ended.
  using Answer = std::function<void(int code, const std::string& message)>;

  explicit Service(ServiceOptions options, ServiceSeams seams = ServiceSeams());
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Reads the config and the password, then runs until stopped or a
  /// refusal that retrying cannot cure: the exit status (ExitStatus.h).
  int Run();
  /// Run's first half: the config, the password, signals and the control
  /// socket, READY=1 and the first attempt's timer. false with *status when
  /// the service cannot start. A test then turns Loop() itself.
  bool Start(int* status);
  /// Run's last half once the loop has ended: the exit status.
  int Finish();

  EventLoop& Loop() { return loop_; }
  ServiceSnapshot Snapshot() const;

  /// Log in now when not logged in (or logging in): the attempt starts no
  /// sooner than HoldOff after the last one. 0 scheduled (or an attempt is
  /// running), 1 already logged in, -1 stopping.
  int RequestLogin();
  /// Inside OfflineHours: a login waits for the range's end (RequestLogin
  /// answers 2 meanwhile). "" outside, else the end ("06:00"; "" all day).
  bool Offline() const { return offline_; }
  const std::string& OfflineUntil() const { return offline_until_; }
  /// Log off, and stay logged off until RequestLogin. The answer: 0 done or
  /// nothing to do, the method's negative code when the logout failed
  /// (still logged off). During a login attempt: 0 at once, and the logout
  /// follows when it ends.
  void RequestLogout(Answer answer = nullptr);
  /// Re-reads the config file: false, old settings kept, when it has faults
  /// (in *error). While a step uses the method: true, and the reload follows
  /// when it ends (its outcome is logged then). A change of what the session
  /// depends on (Username, a server's name, address or port) logs the
  /// session off as its own user, then logs in with the new settings.
  bool RequestReload(std::string* error);
  /// The same for a client that waits for the outcome: the answer's code is
  /// 0 (reloaded) or -1 (refused, the reason as its words), given when the
  /// reload has run (after the running step, if any).
  void RequestReload(Answer answer);
  /// What the last reload that read its file warned about (names nobody
  /// knows with the near one, values that do not read as numbers), one
  /// line each, for the clients that asked for it.
  const std::vector<std::string>& ReloadWarnings() const { return reload_warnings_; }
  /// Log off when logged in, then end Run with status 0, all within
  /// StopTimeout. The answer comes when the service is about to end (or at
  /// once during a login attempt, which the stop waits for).
  void RequestStop(Answer answer = nullptr);
  /// A detection or a login attempt runs on the worker.
  bool Attempting() const;
  /// A step runs: requests that need the method or the settings wait.
  bool Busy() const { return worker_.Busy(); }
  /// A step still runs though Run has ended (a stop that could not wait for
  /// it): the process must end without destroying the Service.
  bool StepStillRunning() const { return worker_.Busy(); }

  /// Called after every change of state and every keep-alive counted, e.g.
  /// to push events to control clients.
  void SetStateListener(std::function<void(const ServiceSnapshot&)> listener) {
    listener_ = std::move(listener);
  }

 private:
  /// The one way the state changes: as the table (NextState) says for the
  /// event; a change the table does not have is logged and not made.
  void Move(Event event);
  bool Setup(int* status);
  bool OpenControl(int* status);
  /// Reads the password config names into password_ (unchanged on a fault).
  bool ReadPassword(const Config& config, std::string* error);
  void ApplySettings();

  /// ": SERVER (ADDRESS:PORT) CAUSE" of the last step's failed exchange, ""
  /// when none failed; on the loop, after the step.
  std::string StepFault();
  /// Runs a step on the worker; exclusive: it uses the method.
  void StartStep(const char* what, bool exclusive, std::function<void()> step,
                 std::function<void()> done);
  /// Carries out what was asked while a step ran.
  void AfterStep();
  void Attempt();
  void StartLogin();
  void OnDetected();
  void OnLoginDone();
  void LoginSucceeded();
  void Fatal(int status, const std::string& why);
  /// Into retrying (from a failed attempt, or a drop as `event` says).
  void ScheduleRetry(const std::string& cause, double delay, Event event = Event::kFailed);

  /// code: the method's result behind the drop, 0 when there is none (silence).
  void Drop(const std::string& cause, int code);
  /// Ends the session's timers and watch: whether it had proved itself
  /// (its back-off then starts afresh).
  bool EndSession();
  /// Starts the logout step; then() follows on the loop with its code.
  void StartLogout(std::function<void(int code)> then);
  /// Answers every client waiting in *answers, which is left empty.
  static void AnswerAll(std::vector<Answer>* answers, int code, const std::string& message);
  /// Logs how a logout ended, and keeps a failure as the last error.
  void ReportLogout(int code);
  void DoLogout();
  void DoStop();
  /// The stop's last step: answers, kills what still runs, ends the loop.
  void EndStop();
  void ReloadAndLog();
  /// The reload itself, told to the service manager (RELOADING=1, then READY=1).
  bool Reload(std::string* error);
  /// The reload's new settings take over (the session, if any, goes on).
  void TakeConfig(Config fresh, const std::string& user);
  /// Logs the session off, then logs in with pending_config_.
  void Relogin();

  /// Goes offline or back online as OfflineHours says for the wall clock
  /// now, and arms the next check (OfflineSchedule.cpp).
  void CheckOfflineHours();
  void EnterOffline(const std::string& until);
  void LeaveOffline();

  void OnSignal();
  void OnRequestReadable();
  void NoteRequest();
  /// Logs a keep-alive failure once while it repeats; the repeats are
  /// counted and told in one line when the cause changes or the session ends.
  void NoteKeepAliveFault(const std::string& fault);
  void EndKeepAliveFaults();
  void ArmSilence();
  void OnSilence();
  void StartProbe(bool early);
  void OnProbeDone(bool early, uint64_t session);
  void StartSend();
  void OnSendDone(uint64_t session);
  /// The provider's request interval as learnt so far (ms); 0 before the third request.
  long long LearntIntervalMs() const;
  /// Re-arms the keep-alive and silence timers after a reload.
  void RearmSessionTimers();
  void ArmWatchdog();
  void LogStatus();
  void Notify(const std::string& message);
  std::string StatusWords() const;
  /// Overwrites and removes the password the method keeps in the store.
  void WipeStoredPassword();
  double SessionTimeoutSeconds();
  /// Server addresses in the store, by root name (see ServiceSnapshot).
  std::vector<std::pair<std::string, std::string>> StoreServers() const;
  long long Now() const { return clock_.MonotonicMs(); }

  ServiceOptions options_;
  ServiceSeams seams_;
  Clock& clock_;
  Config config_;
  /// The user of the session or the attempt (the config's when there is none).
  std::string user_;
  SecretText password_;
  EventLoop loop_;
  StepWorker worker_;
  Notifier notifier_;
  HookRunner hooks_;
  Backoff backoff_;
  std::unique_ptr<SessionDriver> driver_;
  FILE* debug_log_ = nullptr;
  int signal_fd_ = -1;

  State state_ = State::kLoggingIn;
  long long since_ms_ = 0;
  bool logged_in_once_ = false;
  /// The provider may hold a session of ours: from a login that succeeded
  /// until a logout that did, or the provider's word that there is none. A
  /// drop of this side's making (a keep-alive that failed) leaves it set,
  /// and a stop logs off then too.
  bool provider_session_ = false;
  long long session_start_ms_ = -1;
  uint64_t session_ = 0;  // counts sessions, so a step's late result finds its own
  long long last_attempt_ms_ = -1;
  long long last_keepalive_ms_ = -1;
  long long silence_from_ms_ = 0;
  uint64_t keepalives_sent_ = 0;
  uint64_t keepalives_received_ = 0;
  uint64_t session_exchanges_ = 0;
  uint64_t relogins_ = 0;
  int probe_misses_ = 0;
  /// The last gaps between two Keep-Alive Requests of a session, and when
  /// this session's last request came (-1: none yet).
  std::vector<long long> request_gaps_ms_;
  long long last_request_ms_ = -1;
  std::string keepalive_fault_;
  uint64_t keepalive_fault_repeats_ = 0;
  int last_error_code_ = 0;
  std::string last_error_;
  std::string retry_cause_;
  std::vector<std::pair<std::string, std::string>> servers_;

  Timer retry_timer_;
  Timer silence_timer_;
  Timer probe_timer_;
  Timer early_probe_timer_;
  Timer send_timer_;
  Timer watchdog_timer_;
  Timer stop_timer_;
  Timer offline_timer_;
  // Inside an OfflineHours range, until when, and whether its end logs in
  // again (the range logged the session off, no one asked for a logout since).
  bool offline_ = false;
  std::string offline_until_;
  bool resume_after_offline_ = false;
  int watched_fd_ = -1;

  // The running step: whether it uses the method, its words (one of the
  // constants below for the steps the loop asks about), its results.
  bool exclusive_ = false;
  const char* step_words_ = "";
  /// A detection's or a login's step ("reloading when the login attempt ends").
  static constexpr const char kAttemptWords[] = "login attempt";
  /// The logout's step: while it runs, the session's own timers wait for its end.
  static constexpr const char kLogoutWords[] = "logout";
  DetectedDriver detected_;
  int step_code_ = 0;

  // Where a stop stands: asked (it waits for the running step, and no other
  // request is carried out after it), under way (logging off), waiting for
  // the down hook.
  enum class Stop { kNone, kAsked, kUnderWay, kWaitingForHooks };
  Stop stop_ = Stop::kNone;
  bool StopAsked() const { return stop_ != Stop::kNone; }
  // Requests that came while a step ran, carried out when it ends (AfterStep).
  Requests pending_;
  std::vector<Answer> logout_answers_;
  std::vector<Answer> stop_answers_;
  std::vector<Answer> reload_answers_;
  std::vector<std::string> reload_warnings_;
  // The last step's failed exchange: written by the worker, read after it.
  platform::NetworkFault step_fault_;
  LookupAttempt step_lookup_fault_;
  std::unique_ptr<Config> pending_config_;
  std::string pending_user_;

  std::function<void(const ServiceSnapshot&)> listener_;
  // Last, so that it goes first: it unwatches its descriptors in the loop.
  std::unique_ptr<ControlChannel> control_;
};

/// The whole of service mode; the exit status.
int RunService(const ServiceOptions& options);

}  // namespace service

#endif
