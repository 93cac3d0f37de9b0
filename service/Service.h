#ifndef TOVRA_SERVICE_SERVICE_H
#define TOVRA_SERVICE_SERVICE_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/CAuthentication.h"
#include "service/Backoff.h"
#include "service/CommonNames.h"
#include "service/ControlChannel.h"
#include "service/Credentials.h"
#include "service/EventLoop.h"
#include "service/Hooks.h"
#include "service/Notify.h"
#include "service/ServiceState.h"

struct FamilyCandidate;

namespace service {

/// How service mode was started.
struct ServiceOptions {
  std::string config_path = "/etc/tovra/tovra.conf";
  /// The password is one line on standard input (the last source tried).
  bool password_stdin = false;
  /// Log lines go to syslog(3) instead of standard error.
  bool use_syslog = false;
};

/// The unattended session: detects the family, logs in as Username, keeps
/// the session alive, notices drops and logs in again, paced by the back-off.
///
/// One thread runs the event loop; everything happens in its callbacks: the
/// keep-alive socket, the signal descriptor and the timers. Other parts (a
/// control socket) add their own descriptors and timers to Loop() and call
/// the Request operations from their callbacks. A login attempt (detection
/// when needed, then the method's Login) runs on a worker thread, so that
/// the loop goes on answering; while it runs the loop leaves the method and
/// its store alone, and requests that need them wait for its end.
class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Reads the config and the password, then runs until stopped or a
  /// refusal that retrying cannot cure: the exit status (ExitStatus.h).
  int Run();

  /// The loop, for more descriptors and timers.
  EventLoop& Loop() { return loop_; }
  const Config& CurrentConfig() const { return config_; }
  ServiceSnapshot Snapshot() const;

  /// Log in now when not logged in (or logging in): the attempt starts no
  /// sooner than HoldOff after the last one. 0 scheduled (or an attempt is
  /// running), 1 already logged in, -1 stopping.
  int RequestLogin();
  /// Log off, and stay logged off until RequestLogin. 0 done or nothing to
  /// do, the method's negative code when the logout failed (still logged off).
  /// During a login attempt: 0, and the logout follows when it ends.
  int RequestLogout();
  /// Re-reads the config file: false, old settings kept, when it has faults
  /// (in *error). During a login attempt: true, and the reload follows when
  /// it ends (its outcome is logged then).
  bool RequestReload(std::string* error);
  /// Log off when logged in, then end Run with status 0. During a login
  /// attempt, once it has ended.
  void RequestStop();
  /// A login attempt runs on the worker thread.
  bool Attempting() const { return attempting_; }

  /// Called after every change of state and every keep-alive counted, e.g.
  /// to push events to control clients.
  void SetStateListener(std::function<void(const ServiceSnapshot&)> listener) {
    listener_ = std::move(listener);
  }

 private:
  // The state table: state, event -> next state.
  //   logging-in  success                      -> logged-in
  //   logging-in  failure that may be retried  -> retrying (back-off)
  //   logging-in  refusal retrying cannot cure -> stopped (exit 3, 4, 5, 6)
  //   logged-in   drop (keep-alive silence, probe, Toshiba send) -> retrying
  //   logged-in   logout request               -> logged-out
  //   retrying    retry timer                  -> logging-in
  //   logged-out  login request                -> retrying (HoldOff) -> logging-in
  //   any         stop (signal or request)     -> stopped (logging off first)
  bool Setup(int* status);
  void Attempt();
  /// The Login on the worker, after a Notify of the attempt.
  void StartLogin();
  /// Hands the attempt to the worker thread (inline when none can start).
  void StartAttempt(bool detect);
  /// The worker's body: detection or Login, then a byte to the loop.
  static void RunAttempt(void* service);
  /// The loop's side of the attempt's end: joins the worker, then acts on
  /// the result and on the requests that waited for it.
  void OnAttemptDone();
  /// What the detection found, taken over by the loop: false, with the cause
  /// in words, when no family answers.
  bool TakeDetected(std::string* cause);
  /// Logs off a session no one was told about (a stop or logout came during
  /// the attempt that made it): no hooks, no keep-alive.
  void LogOffUnannounced(bool stopping);
  /// Logs how a logout ended, and keeps a failure as the last error.
  void ReportLogout(int code);
  /// The method's Logout; a second stop signal meanwhile ends the process.
  int LogoutOnTheWayOut();
  void ReloadAndLog();
  /// Server addresses in the store, by root name (see ServiceSnapshot).
  std::vector<std::pair<std::string, std::string>> StoreServers() const;
  void ApplySettings();
  void LoginSucceeded();
  void LoginFailed(int code);
  void Fatal(int status, const std::string& why);
  void ScheduleRetry(const std::string& cause, double delay);
  /// code: the method's result behind the drop, 0 when there is none (silence).
  void Drop(const std::string& cause, int code);
  void EndSession();
  void Enter(State state);
  void OnSignal();
  void OnKeepAliveReadable();
  /// Logs a keep-alive failure once while it repeats; the repeats are
  /// counted and told in one line when the cause changes or the session ends.
  void NoteKeepAliveFault(int code);
  void EndKeepAliveFaults();
  void CheckKeepAliveSilence();
  void Probe();
  void SendToshibaKeepAlive();
  /// KeepAliveInterval of the Toshiba session, at least 1 s.
  int ToshibaInterval();
  /// Re-arms the keep-alive and silence timers after a reload.
  void RearmSessionTimers();
  void ArmWatchdog();
  void LogStatus();
  void Notify(const std::string& message);
  std::string StatusWords() const;
  void CancelSessionTimers();
  bool ReadPassword(std::string* error);
  /// Overwrites and removes the password the method keeps in the store.
  void WipeStoredPassword();
  bool OpenControl(int* status);
  double SessionTimeoutSeconds();
  double Seconds(long long ms) const { return ms / 1000.0; }

  ServiceOptions options_;
  Config config_;
  std::string user_;
  SecretText password_;
  EventLoop loop_;
  Notifier notifier_;
  HookRunner hooks_;
  Backoff backoff_;
  std::unique_ptr<CAuthentication> auth_;
  std::string family_;
  FILE* debug_log_ = nullptr;
  int signal_fd_ = -1;

  State state_ = State::kLoggingIn;
  bool ready_sent_ = false;
  bool logged_in_once_ = false;
  long long since_ = 0;
  long long session_start_ = 0;
  long long session_start_ms_ = 0;
  long long last_attempt_ms_ = -1;
  long long last_keepalive_ms_ = 0;
  long long last_keepalive_ = 0;
  uint64_t keepalives_sent_ = 0;
  uint64_t keepalives_received_ = 0;
  uint64_t relogins_ = 0;
  int probe_misses_ = 0;
  // The keep-alive failure logged last, and how often it came again since.
  std::string keepalive_fault_;
  uint64_t keepalive_fault_repeats_ = 0;
  int last_error_code_ = 0;
  std::string last_error_;
  std::string retry_cause_;
  long long next_retry_ = 0;

  EventLoop::TimerId retry_timer_ = 0;
  EventLoop::TimerId silence_timer_ = 0;
  EventLoop::TimerId probe_timer_ = 0;
  EventLoop::TimerId keepalive_timer_ = 0;
  EventLoop::TimerId watchdog_timer_ = 0;
  int watched_keepalive_fd_ = -1;

  // The login attempt on the worker thread. The loop writes the inputs before
  // the thread starts and reads the outputs after joining it; the worker
  // tells its end by a byte to attempt_pipe_.
  std::thread worker_;
  int attempt_pipe_[2] = {-1, -1};
  bool attempting_ = false;
  bool attempt_detects_ = false;
  CAuthentication* detected_ = nullptr;
  const FamilyCandidate* detected_family_ = nullptr;
  std::string detect_causes_;
  bool detect_wildcard_ = false;
  int attempt_code_ = 0;
  // Requests that came during the attempt, carried out when it ends.
  bool stop_after_attempt_ = false;
  bool logout_after_attempt_ = false;
  bool reload_after_attempt_ = false;
  // The store's servers when the attempt began, for status meanwhile.
  std::vector<std::pair<std::string, std::string>> attempt_servers_;

  std::function<void(const ServiceSnapshot&)> listener_;
  // Last, so that it goes first: it unwatches its descriptors in the loop.
  std::unique_ptr<ControlChannel> control_;
};

/// The whole of service mode; the exit status.
int RunService(const ServiceOptions& options);

}  // namespace service

#endif
