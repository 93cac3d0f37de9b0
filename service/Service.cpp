// Service mode: one event loop that keeps an unattended session alive.
#include "service/Service.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/ServerWords.h"
#include "platform/Files.h"
#include "platform/Secret.h"
#include "service/ControlChannel.h"
#include "service/ExitStatus.h"
#include "service/ServiceLog.h"
#include "service/ServiceSettings.h"
#include "util/Text.h"

namespace service {

namespace {

const char* SignalName(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
  }
  return "a signal";
}

// Two "not logged in" answers in a row of the periodic probe make a drop;
// one may be a glitch.
constexpr int kProbeMissesForDrop = 2;
// The provider's request interval is the median of its last gaps between
// two requests, learnt from the third request on (two gaps), and never
// below a second.
constexpr size_t kGapsKept = 16;
constexpr size_t kGapsToLearn = 2;
constexpr long long kShortestIntervalMs = 1000;
// A keep-alive that could not be sent for a cause that may pass is tried
// again this soon.
constexpr long long kSendAgainMs = 5000;
const int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD};

}  // namespace

Service::Service(ServiceOptions options, ServiceSeams seams)
    : options_(std::move(options)), seams_(std::move(seams)),
      clock_(seams_.clock != nullptr ? *seams_.clock : Clock::System()), loop_(clock_),
      worker_(loop_), hooks_(loop_), retry_timer_(loop_, [this] { Attempt(); }),
      silence_timer_(loop_, [this] { OnSilence(); }),
      probe_timer_(loop_, [this] { StartProbe(false); }),
      early_probe_timer_(loop_, [this] { StartProbe(true); }),
      send_timer_(loop_, [this] { StartSend(); }), watchdog_timer_(loop_,
                                                                   [this] {
                                                                     notifier_.Send("WATCHDOG=1");
                                                                     ArmWatchdog();
                                                                   }),
      stop_timer_(loop_,
                  [this] {
                    Log().Write(Level::kWarning,
                                "the stop did not end within StopTimeout (%s): leaving now",
                                SecondsText(config_.settings.stop_timeout).c_str());
                    EndStop();
                  }),
      offline_timer_(loop_, [this] { CheckOfflineHours(); }) {
  if (!seams_.detect) seams_.detect = DetectSessionDriver;
}

void Service::WipeStoredPassword() {
  if (driver_ == nullptr) return;
  // The method keeps the password in the store for its keep-alives and the
  // logout; once neither can follow, the text is overwritten, not just freed.
  CAuthentication& method = driver_->Method();
  char* text = nullptr;
  if (method.Value("Password", &text) == 0 && text != nullptr) WipeSecret(text, strlen(text));
  method.Delete("Password");
}

Service::~Service() {
  control_.reset();
  // Any step still running uses the method and the password: it ends first.
  worker_.Join();
  WipeStoredPassword();
  if (driver_ != nullptr) driver_->Method().LogFile = nullptr;
  if (debug_log_ != nullptr) fclose(debug_log_);
  if (signal_fd_ >= 0) close(signal_fd_);
}

bool Service::ReadPassword(const Config& config, std::string* error) {
  std::string path;
  PasswordSource source =
      FindPasswordSource(config.settings.password_file, options_.password_stdin, &path);
  // Read once from standard input: a reload keeps it.
  if (source == PasswordSource::kStdin && !password_.empty()) return true;
  SecretText fresh;
  if (!ReadPasswordFrom(source, path, &fresh, error)) return false;
  password_.Swap(fresh);
  return true;
}

bool Service::Setup(int* status) {
  std::string error;
  if (!ReadTrustedConfigFile(options_.config_path.c_str(), &config_, &error)) {
    Log().WriteLines(Level::kError, "config: ", error);
    *status = kExitUsage;
    return false;
  }
  WarnAboutConfig(config_);
  user_ = ConfigUser(config_);
  if (user_.empty()) {
    Log().Write(Level::kError, "config: %s: Username is not set", config_.path.c_str());
    *status = kExitUsage;
    return false;
  }
  if (!ReadPassword(config_, &error)) {
    Log().Write(Level::kError, "password: %s", error.c_str());
    *status = kExitUsage;
    return false;
  }
  int dns_seconds = 0;
  if (!DnsTimeoutOf(config_, &dns_seconds, &error)) {
    Log().WriteLines(Level::kError, "config: ", error);
    *status = kExitUsage;
    return false;
  }
  TakeDnsTimeout(dns_seconds);
  if (!TakeResolverSource(config_, &error)) {
    Log().Write(Level::kError, "%s (exit status %d)", error.c_str(), kExitUsage);
    *status = kExitUsage;
    return false;
  }
  if (!TakeDevice(config_, &error)) {
    Log().Write(Level::kError, "config: %s (exit status %d)", error.c_str(), kExitUsage);
    *status = kExitUsage;
    return false;
  }
  const ServiceSettings& s = config_.settings;
  backoff_.Configure(s.retry_min, s.retry_max, s.hold_off);
  hooks_.SetTimeout(s.hook_timeout);

  if (seams_.process) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kSignals) sigaddset(&set, signal);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) {
      Log().Write(Level::kError, "cannot receive signals: %s (exit status %d)", strerror(errno),
                  kExitLocal);
      *status = kExitLocal;
      return false;
    }
    ::signal(SIGPIPE, SIG_IGN);
    loop_.Watch(signal_fd_, POLLIN, [this](short) { OnSignal(); });
  }
  if (!worker_.Open(&error)) {
    Log().Write(Level::kError, "cannot make the step worker's pipe: %s (exit status %d)",
                error.c_str(), kExitLocal);
    *status = kExitLocal;
    return false;
  }
  return OpenControl(status);
}

bool Service::OpenControl(int* status) {
  std::string why;
  std::string path = DefaultControlSocketPath(config_.settings.control_socket, &why);
  if (path.empty()) {
    bool off = config_.settings.control_socket == "none";
    Log().Write(off ? Level::kInfo : Level::kWarning, "control socket: %s", why.c_str());
    return true;
  }
  // A path no socket address holds stays so at every start: a config
  // error, not a fault for the manager to restart on.
  std::string fault = common::ControlSocketPathFault(path);
  if (!fault.empty()) {
    Log().Write(Level::kError, "config: %s (exit status %d)", fault.c_str(), kExitUsage);
    *status = kExitUsage;
    return false;
  }
  control_ = std::make_unique<ControlChannel>(*this, loop_);
  if (!control_->Open(path, &why)) {
    control_.reset();
    Log().Write(Level::kError, "control socket: %s (exit status %d)", why.c_str(), kExitLocal);
    *status = kExitLocal;
    return false;
  }
  Log().Write(Level::kInfo, "control socket %s", path.c_str());
  return true;
}

bool Service::Start(int* status) {
  if (seams_.process) GuardSecretsFromDumps();
  Log().Open(options_.use_syslog, options_.syslog_tag);
  notifier_.Open();
  if (!Setup(status)) return false;
  Log().Write(Level::kInfo, "service starting for user %s (config %s)", user_.c_str(),
              config_.path.c_str());
  since_ms_ = Now();
  // Ready once the config is read and the loop runs, whatever the network
  // does: the first attempt may take long, the manager is not kept waiting.
  Notify(Concat({"READY=1\nSTATUS=", StatusWords()}));
  ArmWatchdog();
  retry_timer_.Arm(0);
  CheckOfflineHours();
  return true;
}

int Service::Finish() {
  Move(Event::kEnded);
  // The socket file goes with the service, also when a step is left running.
  control_.reset();
  return loop_.Status();
}

int Service::Run() {
  int status = kExitStopped;
  if (!Start(&status)) return status;
  loop_.Run();
  return Finish();
}

void Service::ApplySettings() {
  CAuthentication& method = driver_->Method();
  std::string error;
  if (ApplyConfig(config_, &method, &error) != 0) {
    Log().WriteLines(Level::kWarning, "config: ", error);
  }
  // Stored as set stores it, but a port of "abc" is a typo worth a line.
  std::string doubts = NumericDoubts(config_);
  if (!doubts.empty()) Log().WriteLines(Level::kWarning, "config: ", doubts);
  const ServiceSettings& s = config_.settings;
  backoff_.Configure(s.retry_min, s.retry_max, s.hold_off);
  hooks_.SetTimeout(s.hook_timeout);
  method.LogFile = nullptr;
  if (debug_log_ != nullptr) fclose(debug_log_);
  debug_log_ = nullptr;
  if (!s.debug_log.empty()) {
    debug_log_ = platform::OpenLogFile(s.debug_log.c_str());
    if (debug_log_ == nullptr) {
      Log().Write(Level::kWarning, "DebugLog %s cannot be opened for writing: %s",
                  s.debug_log.c_str(), strerror(errno));
    } else {
      method.LogFile = debug_log_;
      method.Debug("Debugging enabled\n");
    }
  }
  servers_ = StoreServers();
}

// --- Steps -----------------------------------------------------------------

std::string Service::StepFault() {
  if (driver_ == nullptr) return "";
  // A look-up that went unanswered by its name; the name server's silence says less.
  if (step_lookup_fault_.outcome != LookupAttempt::Outcome::kNone)
    return ": " + LookupFaultWords(step_lookup_fault_).Raw();
  if (!step_fault_.set) return "";
  return ": " + common::FaultInWords(&driver_->Method(), step_fault_);
}

void Service::StartStep(const char* what, bool exclusive, std::function<void()> step,
                        std::function<void()> done) {
  exclusive_ = exclusive;
  step_words_ = what;
  // The step's last failed exchange, taken on the worker, read after it.
  auto traced = [this, step = std::move(step)] {
    platform::ClearNetworkFault();
    ClearLookupFault();
    step();
    step_fault_ = platform::LastNetworkFault();
    step_lookup_fault_ = LastLookupFault();
  };
  worker_.Start(what, std::move(traced), [this, done = std::move(done)] {
    exclusive_ = false;
    step_words_ = "";
    // The step may have looked servers up.
    if (driver_ != nullptr) servers_ = StoreServers();
    done();
    AfterStep();
  });
}

void Service::AfterStep() {
  if (worker_.Busy() || loop_.Quitting()) return;
  // A stop goes first, and once under way leaves the other requests be.
  if (stop_ == Stop::kAsked) return DoStop();
  if (StopAsked()) return;
  Request next = Request::kReload;
  while (pending_.First(&next)) {
    switch (next) {
      case Request::kReload:
        ReloadAndLog();
        // The reload may have started a step (the relogin's logout).
        if (worker_.Busy()) return;
        break;
      case Request::kRelogin: return Relogin();
      case Request::kLogout: return DoLogout();
      case Request::kAttempt: pending_.Remove(Request::kAttempt); return Attempt();
    }
  }
  // A request the session could not answer while the method was busy.
  if (state_ == State::kLoggedIn && watched_fd_ < 0 && driver_ != nullptr &&
      driver_->RequestFd() >= 0) {
    watched_fd_ = driver_->RequestFd();
    loop_.Watch(watched_fd_, POLLIN, [this](short) { OnRequestReadable(); });
  }
}

bool Service::Attempting() const { return worker_.Busy() && step_words_ == kAttemptWords; }

void Service::Attempt() {
  if (loop_.Quitting() || StopAsked()) return;
  if (worker_.Busy()) {
    // The step ends soon (a probe that met a drop): the attempt follows it.
    pending_.Add(Request::kAttempt);
    return;
  }
  last_attempt_ms_ = Now();
  Move(Event::kAttempt);
  // A bound device that is gone (a WAN port unplugged, its address not yet
  // leased) may come back: paced as a failed login is.
  const std::string device_fault = DeviceFault();
  if (!device_fault.empty()) {
    last_error_code_ = -1;
    last_error_ = device_fault;
    return ScheduleRetry(device_fault, backoff_.NextDelay());
  }
  if (driver_ != nullptr) return StartLogin();
  // The config is not reloaded while the step runs.
  StartStep(
      kAttemptWords, true, [this] { detected_ = seams_.detect(config_.settings.family); },
      [this] { OnDetected(); });
}

void Service::OnDetected() {
  std::unique_ptr<SessionDriver> found = std::move(detected_.driver);
  if (loop_.Quitting()) return;
  if (found == nullptr) {
    // Every start would guess the same way: only the Family key can help.
    if (detected_.wildcard) return Fatal(kExitUsage, detected_.causes);
    last_error_code_ = -1;
    last_error_ = "no login method detected: " + detected_.causes;
  } else {
    driver_ = std::move(found);
    Log().Write(Level::kInfo, "the provider runs %s", driver_->System().c_str());
    LoginVerdict refusal;
    if (driver_->CannotLogIn(&refusal)) return Fatal(refusal.exit_status, refusal.cause);
    ApplySettings();
  }
  if (pending_.Has(Request::kReload)) ReloadAndLog();
  if (StopAsked()) return;                     // AfterStep stops
  if (pending_.Has(Request::kLogout)) return;  // AfterStep logs off
  if (driver_ == nullptr) return ScheduleRetry(last_error_, backoff_.NextDelay());
  StartLogin();
}

void Service::StartLogin() {
  Notify(Concat({"STATUS=logging in as ", user_, " (", driver_->Family(), ")"}));
  // HoldOff counts from the dialogue's start, whatever detection took before it.
  last_attempt_ms_ = Now();
  // The worker reads the user and the password: neither changes while it runs.
  StartStep(
      kAttemptWords, true,
      [this] { step_code_ = driver_->Login(user_.c_str(), password_.c_str()); },
      [this] { OnLoginDone(); });
}

void Service::OnLoginDone() {
  const int code = step_code_;
  if (StopAsked() || pending_.Has(Request::kLogout)) {
    if (code == 0) {
      // A session no one was told about: no hooks, no keep-alive.
      Log().Write(Level::kNotice, "logged in as %s (%s); logging off as asked meanwhile",
                  user_.c_str(), driver_->Family().c_str());
      if (!StopAsked()) pending_.Remove(Request::kLogout);
      provider_session_ = true;
      const bool stopping = StopAsked();
      StartLogout([this, stopping](int logout_code) {
        ReportLogout(logout_code);
        if (stopping) return;
        WipeStoredPassword();
        Move(Event::kLoggedOff);
        Notify("STATUS=logged out");
        AnswerAll(&logout_answers_, logout_code, "logged out");
      });
      return;
    }
    last_error_code_ = code;
    last_error_ = driver_->Method().StatusMessage;
    Log().Write(Level::kInfo, "the login attempt ended: %s (%d)", driver_->Method().StatusMessage,
                code);
    return;  // AfterStep stops or logs off
  }
  // A bound device lost during the step fails its sockets as a local fault
  // would; it is waited for instead.
  const std::string device_fault = code != 0 ? DeviceFault() : "";
  if (!device_fault.empty()) {
    last_error_code_ = code;
    last_error_ = device_fault;
    return ScheduleRetry(device_fault, backoff_.NextDelay());
  }
  LoginVerdict v = driver_->Judge(code);
  switch (v.kind) {
    case LoginVerdict::kLoggedIn: LoginSucceeded(); break;
    case LoginVerdict::kFatal:
      last_error_code_ = v.code;
      Fatal(v.exit_status, v.cause + StepFault());
      break;
    case LoginVerdict::kRetry:
    case LoginVerdict::kRetryAfterMax:
      last_error_code_ = v.code;
      last_error_ = v.error;
      ScheduleRetry(v.cause + StepFault(), v.kind == LoginVerdict::kRetryAfterMax
                                               ? backoff_.RetryMax()
                                               : backoff_.NextDelay());
      break;
  }
}

void Service::LoginSucceeded() {
  if (logged_in_once_) ++relogins_;
  logged_in_once_ = true;
  ++session_;
  session_start_ms_ = Now();
  silence_from_ms_ = session_start_ms_;
  session_exchanges_ = 0;
  probe_misses_ = 0;
  last_request_ms_ = -1;
  provider_session_ = true;
  Move(Event::kLoggedIn);
  Log().Write(Level::kNotice, "logged in as %s (%s)", user_.c_str(), driver_->Family().c_str());
  Notify("STATUS=" + StatusWords());
  hooks_.Run(config_.settings.on_up, "up", driver_->Family(), user_, "logged in");

  const int fd = driver_->RequestFd();
  if (fd >= 0) {
    watched_fd_ = fd;
    loop_.Watch(watched_fd_, POLLIN, [this](short) { OnRequestReadable(); });
    ArmSilence();
  }
  if (driver_->SendInterval() > 0) send_timer_.Arm(0);
  if (config_.settings.probe_interval > 0) probe_timer_.Arm(config_.settings.probe_interval);
}

void Service::Fatal(int status, const std::string& why) {
  last_error_ = why;
  Log().Write(Level::kError, "%s; not retrying (exit status %d)", why.c_str(), status);
  Notify(Concat({"STATUS=stopped: ", why, "\nSTOPPING=1"}));
  Move(Event::kRefused);
  // A reload that waited for the attempt will not run.
  AnswerAll(&reload_answers_, -1, "the service stopped: " + why);
  loop_.Quit(status);
}

void Service::ScheduleRetry(const std::string& cause, double delay, Event event) {
  const long long now = Now();
  long long start =
      backoff_.StartAt(now + static_cast<long long>(std::ceil(delay * 1000)), last_attempt_ms_);
  const double wait = (start - now) / 1000.0;
  retry_cause_ = cause;
  retry_timer_.ArmMs(start - now);
  Move(event);
  Log().Write(Level::kWarning, "%s; logging in again in %s", cause.c_str(),
              SecondsText(wait).c_str());
  Notify(Concat({"STATUS=retrying in ", SecondsText(wait), ": ", cause}));
}

// --- The session -----------------------------------------------------------

bool Service::EndSession() {
  silence_timer_.Cancel();
  probe_timer_.Cancel();
  early_probe_timer_.Cancel();
  send_timer_.Cancel();
  if (watched_fd_ >= 0) loop_.Unwatch(watched_fd_);
  watched_fd_ = -1;
  EndKeepAliveFaults();
  // A session that proved itself (a keep-alive exchanged, and long enough)
  // does not hand its back-off on to the next.
  const double lasted = (Now() - session_start_ms_) / 1000.0;
  const double proof = std::min(backoff_.RetryMax(), 2 * SessionTimeoutSeconds());
  const bool proven = session_exchanges_ > 0 && lasted >= proof;
  if (proven) backoff_.Reset();
  session_start_ms_ = -1;
  ++session_;
  return proven;
}

void Service::Drop(const std::string& cause, int code) {
  const bool proven = EndSession();
  last_error_code_ = code;
  last_error_ = "session dropped: " + cause;
  hooks_.Run(config_.settings.on_down, "down", driver_->Family(), user_, "dropped: " + cause);
  // After a session that proved itself (a provider that restarted, most
  // often) one attempt goes at once, HoldOff still holding; the back-off
  // paces the ones after it.
  ScheduleRetry("session dropped: " + cause, proven ? 0 : backoff_.NextDelay(), Event::kDropped);
}

void Service::OnRequestReadable() {
  if (worker_.Busy() && exclusive_) {
    // The method is the step's until it ends; the request waits in the socket.
    loop_.Unwatch(watched_fd_);
    watched_fd_ = -1;
    return;
  }
  RequestOutcome out = driver_->AnswerRequests();
  if (out.request) {
    ++keepalives_received_;
    silence_from_ms_ = Now();
    if (out.answered) {
      ++keepalives_sent_;
      ++session_exchanges_;
      last_keepalive_ms_ = silence_from_ms_;
    }
    NoteRequest();
    if (listener_) listener_(Snapshot());
  }
  if (!out.fault.empty()) NoteKeepAliveFault(out.fault);
}

void Service::NoteRequest() {
  // The provider's interval outlives a session; a gap across a re-login is
  // none of its intervals.
  const long long now = Now();
  if (last_request_ms_ >= 0) request_gaps_ms_.push_back(now - last_request_ms_);
  if (request_gaps_ms_.size() > kGapsKept) request_gaps_ms_.erase(request_gaps_ms_.begin());
  last_request_ms_ = now;
  // Moved on with every request, so that it never wakes the loop while
  // requests keep coming.
  ArmSilence();
  const long long interval = LearntIntervalMs();
  if (interval > 0 && config_.settings.probe_interval > 0) {
    early_probe_timer_.ArmMs(interval + interval / 2);
  }
}

long long Service::LearntIntervalMs() const {
  if (request_gaps_ms_.size() < kGapsToLearn) return 0;
  std::vector<long long> gaps = request_gaps_ms_;
  std::sort(gaps.begin(), gaps.end());
  const size_t n = gaps.size();
  long long median = n % 2 == 1 ? gaps[n / 2] : (gaps[n / 2 - 1] + gaps[n / 2]) / 2;
  return median < kShortestIntervalMs ? kShortestIntervalMs : median;
}

void Service::NoteKeepAliveFault(const std::string& fault) {
  // Anyone who reaches the port can send junk: one line per datagram would
  // let them fill the log.
  if (fault == keepalive_fault_) {
    ++keepalive_fault_repeats_;
    return;
  }
  EndKeepAliveFaults();
  keepalive_fault_ = fault;
  Log().Write(Level::kInfo, "keep-alive: %s", fault.c_str());
}

void Service::EndKeepAliveFaults() {
  if (keepalive_fault_repeats_ > 0) {
    Log().Write(Level::kInfo, "keep-alive: the failure logged last came %llu more times",
                static_cast<unsigned long long>(keepalive_fault_repeats_));
  }
  keepalive_fault_.clear();
  keepalive_fault_repeats_ = 0;
}

double Service::SessionTimeoutSeconds() {
  if (config_.settings.session_timeout >= 0) return config_.settings.session_timeout;
  return driver_ != nullptr ? driver_->DefaultSessionTimeout() : 45;
}

void Service::ArmSilence() {
  const long long timeout_ms = static_cast<long long>(std::ceil(SessionTimeoutSeconds() * 1000));
  silence_timer_.ArmMs(silence_from_ms_ + timeout_ms - Now());
}

void Service::OnSilence() {
  if (step_words_ == kLogoutWords) {
    // The logout decides how the session ends.
    silence_timer_.Arm(1);
    return;
  }
  Drop("no Keep-Alive Request for " + SecondsText(SessionTimeoutSeconds()), 0);
}

void Service::StartProbe(bool early) {
  if (state_ != State::kLoggedIn) return;
  if (worker_.Busy()) {
    // One step at a time: the probe comes once the worker is free.
    (early ? early_probe_timer_ : probe_timer_).Arm(1);
    return;
  }
  driver_->BeginProbe();
  const uint64_t session = session_;
  StartStep(
      "probe", false, [this] { step_code_ = driver_->Probe(); },
      [this, early, session] { OnProbeDone(early, session); });
}

void Service::OnProbeDone(bool early, uint64_t session) {
  std::string text;
  ProbeAnswer answer = driver_->EndProbe(step_code_, &text);
  // The session it asked about may have ended meanwhile.
  if (session != session_ || state_ != State::kLoggedIn || StopAsked()) return;
  const int code = step_code_;
  if (!early) probe_timer_.Arm(config_.settings.probe_interval);
  if (answer == ProbeAnswer::kNotLoggedIn) {
    if (early || probe_misses_ + 1 >= kProbeMissesForDrop) provider_session_ = false;
    if (early) {
      const long long silent = CeilSeconds(Now() - silence_from_ms_);
      Log().Write(Level::kInfo, "login probe: %s, %lld s without a Keep-Alive Request",
                  text.c_str(), silent);
      return Drop(Concat({"the login probe said not logged in after ", std::to_string(silent),
                          " s without a Keep-Alive Request"}),
                  code);
    }
    ++probe_misses_;
    Log().Write(Level::kInfo, "login probe: %s, %d in a row", text.c_str(), probe_misses_);
    if (probe_misses_ >= kProbeMissesForDrop) {
      return Drop(Concat({"the login probe said not logged in ", std::to_string(probe_misses_),
                          " times in a row"}),
                  code);
    }
    return;
  }
  // Not an answer about the session (the probe host cannot be found).
  if (answer == ProbeAnswer::kNoAnswer) {
    Log().Write(Level::kInfo, "login probe: %s%s", text.c_str(), StepFault().c_str());
  }
  probe_misses_ = 0;
  // "Logged in": no early probe again until the next request has come.
}

void Service::StartSend() {
  if (state_ != State::kLoggedIn) return;
  if (worker_.Busy()) {
    send_timer_.Arm(1);
    return;
  }
  const uint64_t session = session_;
  StartStep(
      "keep-alive", true, [this] { step_code_ = driver_->SendKeepAlive(); },
      [this, session] { OnSendDone(session); });
}

void Service::OnSendDone(uint64_t session) {
  if (session != session_ || state_ != State::kLoggedIn) return;
  const int code = step_code_;
  // A stop asked meanwhile logs the session off, whatever the send came to.
  if (code < 0 && StopAsked()) return;
  if (code < 0 && driver_->SendAgainSoon(code)) {
    // Nothing reached the provider: it has missed nothing yet, unless this
    // side has been silent for longer than the session's time-out.
    const long long from = std::max(last_keepalive_ms_, session_start_ms_);
    const long long timeout_ms = static_cast<long long>(std::ceil(SessionTimeoutSeconds() * 1000));
    if (Now() + kSendAgainMs - from < timeout_ms) {
      NoteKeepAliveFault(Concat({driver_->SendFailure(code), StepFault(), "; sending again in ",
                                 SecondsText(kSendAgainMs / 1000.0)}));
      send_timer_.ArmMs(kSendAgainMs);
      return;
    }
  }
  if (code < 0) return Drop(driver_->SendFailure(code) + StepFault(), code);
  if (!keepalive_fault_.empty()) EndKeepAliveFaults();
  ++keepalives_sent_;
  ++session_exchanges_;
  last_keepalive_ms_ = Now();
  if (listener_) listener_(Snapshot());
  send_timer_.Arm(driver_->SendInterval());
}

void Service::RearmSessionTimers() {
  // A changed interval or timeout counts from the last keep-alive, not from
  // whenever the timer armed with the old one would have fired.
  if (send_timer_.Armed()) {
    const long long from = last_keepalive_ms_ >= 0 ? last_keepalive_ms_ : session_start_ms_;
    send_timer_.ArmMs(static_cast<long long>(driver_->SendInterval() * 1000) - (Now() - from));
  }
  if (silence_timer_.Armed()) ArmSilence();
  if (config_.settings.probe_interval <= 0) {
    probe_timer_.Cancel();
    early_probe_timer_.Cancel();
  } else if (!probe_timer_.Armed() && !worker_.Busy()) {
    probe_timer_.Arm(config_.settings.probe_interval);
  }
}

// --- Signals, status, notify ----------------------------------------------

void Service::OnSignal() {
  signalfd_siginfo info{};
  while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    int signal = static_cast<int>(info.ssi_signo);
    switch (signal) {
      case SIGTERM:
      case SIGINT:
        if (StopAsked() && worker_.Busy()) {
          // A second stop signal while the stop waits for a step: the
          // status is that of a process the signal ended.
          Log().Write(Level::kWarning, "second stop signal: leaving without waiting for the %s",
                      step_words_);
          _exit(kExitSignalBase + signal);
        }
        Log().Write(Level::kNotice, "%s received: stopping", SignalName(signal));
        RequestStop();
        if (loop_.Quitting()) return;
        break;
      case SIGHUP: ReloadAndLog(); break;
      case SIGUSR1: LogStatus(); break;
      case SIGCHLD:
        hooks_.Reap();
        if (stop_ == Stop::kWaitingForHooks && hooks_.Running() == 0) EndStop();
        break;
    }
  }
}

void Service::ArmWatchdog() {
  double seconds = notifier_.WatchdogSeconds();
  // Half the interval, as the service manager asks.
  if (seconds > 0) watchdog_timer_.Arm(seconds / 2);
}

void Service::Move(Event event) {
  State state = state_;
  if (!NextState(state_, event, &state)) {
    Log().Write(Level::kError, "internal fault: no change from %s on %s; staying %s",
                StateName(state_), EventName(event), StateName(state_));
    if (RefusedChange() != nullptr) RefusedChange()(state_, event);
    return;
  }
  if (state_ != state) since_ms_ = Now();
  state_ = state;
  // The logoff of an offline stay that is over already has ended: the
  // schedule logs in again (from the loop, not inside this change).
  if (state_ == State::kLoggedOut && resume_after_offline_ && !offline_) offline_timer_.ArmMs(0);
  if (listener_) listener_(Snapshot());
}

int RunService(const ServiceOptions& options) {
  // Not destroyed when a step is left running: the process ends with it.
  auto* service = new Service(options);
  int status = service->Run();
  if (service->StepStillRunning()) {
    fflush(stderr);
    _exit(status);
  }
  delete service;
  return status;
}

}  // namespace service
