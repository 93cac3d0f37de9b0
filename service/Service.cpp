// Service mode: one event loop that keeps an unattended session alive.
#include "service/Service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "auth/CResolver.h"
#include "auth/LookupReport.h"
#include "common/ResolverSettings.h"
#include "methods/CAuthDigital.h"
#include "methods/Detection.h"
#include "platform/Files.h"
#include "platform/Secret.h"
#include "platform/Thread.h"
#include "service/ExitStatus.h"
#include "service/ServiceLog.h"
#include "util/Text.h"

namespace service {

namespace {

// Digital Login Response statuses that retrying cannot cure.
bool IsCredentialRefusal(int status) { return status >= 1 && status <= 4; }
bool IsVersionRefusal(int status) { return status == 103 || status == 300 || status == 301; }
// "Login retry limit exceeded": the provider asks for a long pause.
constexpr int kRetryLimitExceeded = 101;
// The Digital login's codes for a local socket that cannot be had.
constexpr int kLastLocalLoginStep = -3;
// Digital Login's step that runs the dialogue with the login server.
constexpr int kDigitalDialogueStep = -4;
// Digital Login's step that judges the server's status.
constexpr int kDigitalStatusStep = -6;
// Toshiba Login's steps: credentials missing or too long for the request,
// the login reply refused, the version refused.
constexpr int kToshibaCredentialsUnfit = -1;
constexpr int kToshibaLoginRefused = -6;
constexpr int kToshibaVersionRefused = -7;
// IsLoggedIn's answer "User is NOT logged in".
constexpr int kProbeNotLoggedIn = -8;
// Two "not logged in" answers in a row make a drop; one may be a glitch.
constexpr int kProbeMissesForDrop = 2;
// The session timeout when none is set: three keep-alive intervals, and
// never less than this.
constexpr double kMinDefaultSessionTimeout = 45;

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD};

long long WallSeconds() { return static_cast<long long>(time(nullptr)); }

std::string SecondsText(double seconds) {
  char text[32];
  if (seconds >= 10 || seconds == std::floor(seconds)) {
    snprintf(text, sizeof text, "%.0f s", std::round(seconds));
  } else {
    snprintf(text, sizeof text, "%.1f s", seconds);
  }
  return text;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
  }
  return "a signal";
}

// A second SIGTERM or SIGINT while the logout on the way out runs. The
// logout did not finish: the status is that of a process the signal ended,
// not the 0 of a stop after logging off.
void LeaveAtOnce(int signal) {
  static const char line[] = "warning: second stop signal: leaving without waiting for the logout\n";
  ssize_t ignored = write(STDERR_FILENO, line, sizeof line - 1);
  (void)ignored;
  _exit(kExitSignalBase + signal);
}

// A second SIGTERM or SIGINT while a login attempt that a stop waits for
// runs: the attempt is left unfinished, as a logout would be.
[[noreturn]] void LeaveDuringAttempt(int signal) {
  static const char line[] =
      "warning: second stop signal: leaving without waiting for the login attempt\n";
  ssize_t ignored = write(STDERR_FILENO, line, sizeof line - 1);
  (void)ignored;
  _exit(kExitSignalBase + signal);
}

/// Hands DnsTimeout (whole seconds, rounded up) to every resolver made from
/// now on: false when the resolver cannot take it.
bool TakeDnsTimeout(const Config& config, std::string* error) {
  double seconds = config.settings.dns_timeout;
  if (seconds < 0) return true;
  int whole = static_cast<int>(std::ceil(seconds));
  if (whole < 1 || whole > CResolver::kMaxTimeout || !CResolver::SetDefaultTimeout(whole)) {
    const ConfigEntry* line = config.FindServiceKey("DnsTimeout");
    *error =
        Concat({config.path, ":", std::to_string(line != nullptr ? line->line : 0),
                ": DnsTimeout wants 1 to ", std::to_string(CResolver::kMaxTimeout), " seconds"});
    return false;
  }
  return true;
}

/// Names tovra does not know: taken, but probably not what was meant.
void WarnAboutConfig(const Config& config) {
  for (const std::string& warning : config.warnings) {
    Log().Write(Level::kWarning, "%s", warning.c_str());
  }
}

/// Points every resolver made from now on at the config's Domain and
/// NameServer, or its resolv2 file: false, nothing changed, when that gives
/// no name server (waiting does not heal it).
bool TakeResolverSource(const Config& config, std::string* error) {
  CResolver::Source source = common::ResolverSourceOf(config, true);
  std::string fault = common::ResolverSourceFault(source, config);
  if (!fault.empty()) {
    // The report's words come escaped for a terminal; the log escapes on its own.
    *error = "resolver: " + UnescapeText(fault);
    return false;
  }
  CResolver::SetSource(source);
  Log().Write(Level::kInfo, "resolver settings from %s",
              common::ResolverSourceText(source, config).c_str());
  return true;
}

}  // namespace

const char* StateName(State state) {
  switch (state) {
    case State::kLoggingIn: return "logging-in";
    case State::kLoggedIn: return "logged-in";
    case State::kRetrying: return "retrying";
    case State::kLoggedOut: return "logged-out";
    case State::kStopped: return "stopped";
  }
  return "?";
}

Service::Service(ServiceOptions options) : options_(std::move(options)), hooks_(loop_) {}

void Service::WipeStoredPassword() {
  if (auth_ == nullptr) return;
  // The method keeps the password in the store for its keep-alives and the
  // logout; once neither can follow, the text is overwritten, not just freed.
  char* text = nullptr;
  if (auth_->Value("Password", &text) == 0 && text != nullptr) WipeSecret(text, strlen(text));
  auth_->Delete("Password");
}

Service::~Service() {
  // The loop only ends between attempts; a worker still running would be a
  // fault, and it uses the method and the password.
  if (worker_.joinable()) platform::JoinThread(worker_);
  for (int fd : attempt_pipe_) {
    if (fd >= 0) close(fd);
  }
  WipeStoredPassword();
  if (auth_ != nullptr) auth_->LogFile = nullptr;
  if (debug_log_ != nullptr) fclose(debug_log_);
  if (signal_fd_ >= 0) close(signal_fd_);
}

bool Service::ReadPassword(std::string* error) {
  std::string path;
  PasswordSource source =
      FindPasswordSource(config_.settings.password_file, options_.password_stdin, &path);
  // Read once from standard input: a reload keeps it.
  if (source == PasswordSource::kStdin && !password_.empty()) return true;
  SecretText fresh;
  if (!ReadPasswordFrom(source, path, &fresh, error)) return false;
  password_.Swap(fresh);
  return true;
}

bool Service::Setup(int* status) {
  std::string error;
  if (!ReadConfigFile(options_.config_path.c_str(), &config_, &error)) {
    Log().WriteLines(Level::kError, "config: ", error);
    *status = kExitUsage;
    return false;
  }
  WarnAboutConfig(config_);
  user_.clear();
  for (const ConfigEntry& entry : config_.variables) {
    if (entry.name == "Username") user_ = entry.value;
  }
  if (user_.empty()) {
    Log().Write(Level::kError, "config: %s: Username is not set", config_.path.c_str());
    *status = kExitUsage;
    return false;
  }
  if (!ReadPassword(&error)) {
    Log().Write(Level::kError, "password: %s", error.c_str());
    *status = kExitUsage;
    return false;
  }
  if (!TakeDnsTimeout(config_, &error)) {
    Log().WriteLines(Level::kError, "config: ", error);
    *status = kExitUsage;
    return false;
  }
  if (!TakeResolverSource(config_, &error)) {
    Log().Write(Level::kError, "%s (exit status %d)", error.c_str(), kExitUsage);
    *status = kExitUsage;
    return false;
  }
  const ServiceSettings& s = config_.settings;
  backoff_.Configure(s.retry_min, s.retry_max, s.hold_off);
  hooks_.SetTimeout(s.hook_timeout);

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
  if (pipe2(attempt_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    Log().Write(Level::kError, "cannot make the login attempt's pipe: %s (exit status %d)",
                strerror(errno), kExitLocal);
    *status = kExitLocal;
    return false;
  }
  loop_.Watch(attempt_pipe_[0], POLLIN, [this](short) { OnAttemptDone(); });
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

int Service::Run() {
  GuardSecretsFromDumps();
  Log().Open(options_.use_syslog);
  notifier_.Open();
  int status = kExitStopped;
  if (!Setup(&status)) return status;
  Log().Write(Level::kInfo, "service starting for user %s (config %s)", user_.c_str(),
              config_.path.c_str());
  since_ = WallSeconds();
  ArmWatchdog();
  retry_timer_ = loop_.AddTimer(0, [this] {
    retry_timer_ = 0;
    Attempt();
  });
  status = loop_.Run();
  Enter(State::kStopped);
  return status;
}

void Service::ApplySettings() {
  std::string error;
  if (ApplyConfig(config_, auth_.get(), &error) != 0) {
    Log().WriteLines(Level::kWarning, "config: ", error);
  }
  // Stored as set stores it, but a port of "abc" is a typo worth a line.
  std::string doubts = NumericDoubts(config_);
  if (!doubts.empty()) Log().WriteLines(Level::kWarning, "config: ", doubts);
  const ServiceSettings& s = config_.settings;
  backoff_.Configure(s.retry_min, s.retry_max, s.hold_off);
  hooks_.SetTimeout(s.hook_timeout);
  auth_->LogFile = nullptr;
  if (debug_log_ != nullptr) fclose(debug_log_);
  debug_log_ = nullptr;
  if (!s.debug_log.empty()) {
    debug_log_ = platform::OpenLogFile(s.debug_log.c_str());
    if (debug_log_ == nullptr) {
      Log().Write(Level::kWarning, "DebugLog %s cannot be opened for writing: %s",
                  s.debug_log.c_str(), strerror(errno));
    } else {
      auth_->LogFile = debug_log_;
      auth_->Debug("Debugging enabled\n");
    }
  }
}

bool Service::TakeDetected(std::string* cause) {
  CAuthentication* method = detected_;
  const FamilyCandidate* found = detected_family_;
  detected_ = nullptr;
  if (method == nullptr) {
    // The lines the shell shows on standard error, where the program names
    // itself, as one cause. They come escaped for a terminal; the log and
    // the status escape what they show themselves, so the text goes back to
    // its bytes first.
    const std::string& causes = detect_causes_;
    cause->clear();
    for (size_t start = 0; start < causes.size();) {
      size_t end = causes.find('\n', start);
      if (end == std::string::npos) end = causes.size();
      std::string line = causes.substr(start, end - start);
      if (line.compare(0, 7, "tovra: ") == 0) line.erase(0, 7);
      if (!line.empty()) *cause += (cause->empty() ? "" : "; ") + UnescapeText(line);
      start = end + 1;
    }
    if (cause->empty()) *cause = "no family's test name resolves";
    // Every start would guess the same way: only the Family key can help.
    if (detect_wildcard_) {
      Fatal(kExitUsage, *cause);
      return true;
    }
    return false;
  }
  auth_.reset(method);
  family_ = found->name;
  Log().Write(Level::kInfo, "the provider runs %s", found->system);
  if (auth_->MethodType == CAuthentication::kHP) {
    Fatal(kExitNoLoginProtocol,
          std::string("the provider runs ") + found->system + ", which has no login protocol");
    return true;
  }
  ApplySettings();
  return true;
}

void Service::Attempt() {
  if (loop_.Quitting() || attempting_) return;
  last_attempt_ms_ = EventLoop::NowMs();
  next_retry_ = 0;
  Enter(State::kLoggingIn);
  if (auth_ == nullptr) {
    StartAttempt(true);
    return;
  }
  StartLogin();
}

void Service::StartLogin() {
  Notify(Concat({"STATUS=logging in as ", user_, " (", family_, ")"}));
  // HoldOff counts from the dialogue's start, whatever detection took before it.
  last_attempt_ms_ = EventLoop::NowMs();
  StartAttempt(false);
}

void Service::StartAttempt(bool detect) {
  attempt_detects_ = detect;
  attempt_servers_ = StoreServers();
  attempting_ = true;
  // Without a thread, the attempt runs here as it would there; its byte
  // still ends it through the loop.
  if (!platform::StartThread(&worker_, &Service::RunAttempt, this)) RunAttempt(this);
}

void Service::RunAttempt(void* arg) {
  // The worker's own: the method, the password and user (not changed while
  // attempting_), and the result fields. Nothing of the loop's.
  auto* self = static_cast<Service*>(arg);
  if (self->attempt_detects_) {
    self->detect_causes_.clear();
    LookupRecorder recorder;
    // The config is not reloaded while an attempt runs.
    DetectionRequest request;
    request.family = FindFamily(self->config_.settings.family);
    request.check_wildcard = true;
    DetectionResult result = Detect(request, &recorder);
    self->detected_ = result.method;
    self->detected_family_ = result.found;
    self->detect_causes_ = result.causes;
    self->detect_wildcard_ = result.wildcard;
  } else {
    self->attempt_code_ = self->auth_->Login(self->user_.c_str(), self->password_.c_str());
  }
  const char done = 1;
  while (write(self->attempt_pipe_[1], &done, 1) < 0 && errno == EINTR) {
  }
}

void Service::OnAttemptDone() {
  char byte;
  if (read(attempt_pipe_[0], &byte, 1) != 1) return;
  if (worker_.joinable()) platform::JoinThread(worker_);
  attempting_ = false;
  attempt_servers_.clear();
  if (attempt_detects_) {
    std::string cause;
    bool found = TakeDetected(&cause);
    if (loop_.Quitting()) return;
    if (!found) {
      last_error_code_ = -1;
      last_error_ = "no login method detected: " + cause;
    }
    if (reload_after_attempt_) ReloadAndLog();
    if (stop_after_attempt_) return RequestStop();
    if (logout_after_attempt_) {
      logout_after_attempt_ = false;
      RequestLogout();
      return;
    }
    if (!found) return ScheduleRetry(last_error_, backoff_.NextDelay());
    return StartLogin();
  }
  const int code = attempt_code_;
  if (stop_after_attempt_ || logout_after_attempt_) {
    if (code == 0) {
      LogOffUnannounced(stop_after_attempt_);
    } else {
      last_error_code_ = code;
      last_error_ = auth_->StatusMessage;
      Log().Write(Level::kInfo, "the login attempt ended: %s (%d)", auth_->StatusMessage, code);
    }
    if (reload_after_attempt_) ReloadAndLog();
    if (stop_after_attempt_) return RequestStop();
    logout_after_attempt_ = false;
    RequestLogout();
    return;
  }
  if (code == 0) LoginSucceeded();
  else LoginFailed(code);
  if (reload_after_attempt_ && !loop_.Quitting()) ReloadAndLog();
}

void Service::LogOffUnannounced(bool stopping) {
  Log().Write(Level::kNotice, "logged in as %s (%s); logging off as asked meanwhile",
              user_.c_str(), family_.c_str());
  ReportLogout(stopping ? LogoutOnTheWayOut() : auth_->Logout());
}

void Service::ReportLogout(int code) {
  if (code < 0) {
    last_error_code_ = code;
    last_error_ = auth_->StatusMessage;
    Log().Write(Level::kWarning, "logout failed: %s (%d)", auth_->StatusMessage, code);
  } else {
    Log().Write(Level::kNotice, "logged out as %s (%s)", user_.c_str(), family_.c_str());
  }
}

int Service::LogoutOnTheWayOut() {
  // From here a second stop signal ends the process at once.
  struct sigaction action {};
  action.sa_handler = LeaveAtOnce;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  int code = auth_->Logout();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return code;
}

void Service::ReloadAndLog() {
  reload_after_attempt_ = false;
  std::string error;
  if (RequestReload(&error)) {
    Log().Write(Level::kNotice, "config %s reloaded", config_.path.c_str());
  } else {
    Log().WriteLines(Level::kError, "reload refused, old settings kept: ", error);
  }
}

void Service::LoginSucceeded() {
  if (logged_in_once_) ++relogins_;
  logged_in_once_ = true;
  session_start_ = WallSeconds();
  session_start_ms_ = EventLoop::NowMs();
  last_keepalive_ms_ = session_start_ms_;
  probe_misses_ = 0;
  Enter(State::kLoggedIn);
  Log().Write(Level::kNotice, "logged in as %s (%s)", user_.c_str(), family_.c_str());
  Notify(Concat({ready_sent_ ? "" : "READY=1\n", "STATUS=", StatusWords()}));
  ready_sent_ = true;
  hooks_.Run(config_.settings.on_up, "up", family_, user_, "logged in");

  if (auth_->MethodType == CAuthentication::kDigital) {
    auto* digital = static_cast<CAuthDigital*>(auth_.get());
    watched_keepalive_fd_ = digital->KeepAliveSocket.Fd();
    loop_.Watch(watched_keepalive_fd_, POLLIN, [this](short) { OnKeepAliveReadable(); });
    CheckKeepAliveSilence();
  } else {
    SendToshibaKeepAlive();
  }
  if (config_.settings.probe_interval > 0) {
    probe_timer_ = loop_.AddTimer(config_.settings.probe_interval, [this] {
      probe_timer_ = 0;
      Probe();
    });
  }
}

void Service::LoginFailed(int code) {
  const char* message = auth_->StatusMessage;
  last_error_code_ = code;
  last_error_ = message;
  if (auth_->MethodType == CAuthentication::kDigital) {
    int status = -1;
    bool judged = code == kDigitalStatusStep && auth_->Value("LastStatus", &status) == 0;
    if (judged) {
      last_error_code_ = status;
      std::string what = Concat({message, " (status ", std::to_string(status), ")"});
      if (IsCredentialRefusal(status)) {
        return Fatal(kExitCredentials, "credentials refused: " + what);
      }
      if (IsVersionRefusal(status)) return Fatal(kExitClientVersion, "client version refused: " + what);
      if (status == kRetryLimitExceeded) {
        return ScheduleRetry("login refused: " + what, backoff_.RetryMax());
      }
      return ScheduleRetry("login refused: " + what, backoff_.NextDelay());
    }
    if (code >= kLastLocalLoginStep) {
      return Fatal(kExitLocal, Concat({"local fault: ", message, " (", std::to_string(code), ")"}));
    }
    if (code == kDigitalDialogueStep) {
      // The dialogue's own outcome says what went wrong; Login only sums it up.
      last_error_ = auth_->PreviousStatusMessage;
      return ScheduleRetry(Concat({"login failed: ", last_error_, " (", std::to_string(code), ")"}),
                           backoff_.NextDelay());
    }
  } else if (auth_->MethodType == CAuthentication::kToshiba) {
    // Credentials that cannot fit the login request never will.
    const std::string what = Concat({message, " (", std::to_string(code), ")"});
    if (code == kToshibaCredentialsUnfit) return Fatal(kExitUsage, "cannot log in: " + what);
    // -6 is also a failed exchange; only the refusal's own text tells them apart.
    if (code == kToshibaLoginRefused && strcmp(message, "Bad Username or Password") == 0) {
      return Fatal(kExitCredentials, "credentials refused: " + what);
    }
    if (code == kToshibaVersionRefused) {
      return Fatal(kExitClientVersion, "client version refused: " + what);
    }
  }
  ScheduleRetry(Concat({"login failed: ", message, " (", std::to_string(code), ")"}),
                backoff_.NextDelay());
}

void Service::Fatal(int status, const std::string& why) {
  last_error_ = why;
  Log().Write(Level::kError, "%s; not retrying (exit status %d)", why.c_str(), status);
  Notify(Concat({"STATUS=stopped: ", why, "\nSTOPPING=1"}));
  Enter(State::kStopped);
  loop_.Quit(status);
}

void Service::ScheduleRetry(const std::string& cause, double delay) {
  long long now = EventLoop::NowMs();
  long long start = backoff_.StartAt(now + static_cast<long long>(std::ceil(delay * 1000)),
                                     last_attempt_ms_);
  double wait = Seconds(start - now);
  retry_cause_ = cause;
  next_retry_ = WallSeconds() + static_cast<long long>(std::ceil(wait));
  Enter(State::kRetrying);
  Log().Write(Level::kWarning, "%s; logging in again in %s", cause.c_str(),
              SecondsText(wait).c_str());
  Notify(Concat(
      {ready_sent_ ? "" : "READY=1\n", "STATUS=retrying in ", SecondsText(wait), ": ", cause}));
  ready_sent_ = true;
  if (retry_timer_ != 0) loop_.CancelTimer(retry_timer_);
  retry_timer_ = loop_.AddTimer(wait, [this] {
    retry_timer_ = 0;
    Attempt();
  });
}

void Service::CancelSessionTimers() {
  for (EventLoop::TimerId* id : {&silence_timer_, &probe_timer_, &keepalive_timer_}) {
    loop_.CancelTimer(*id);
    *id = 0;
  }
  if (watched_keepalive_fd_ >= 0) loop_.Unwatch(watched_keepalive_fd_);
  watched_keepalive_fd_ = -1;
}

void Service::EndSession() {
  CancelSessionTimers();
  EndKeepAliveFaults();
  backoff_.SessionEnded(Seconds(EventLoop::NowMs() - session_start_ms_));
  session_start_ = 0;
}

void Service::Drop(const std::string& cause, int code) {
  EndSession();
  last_error_code_ = code;
  last_error_ = "session dropped: " + cause;
  hooks_.Run(config_.settings.on_down, "down", family_, user_, "dropped: " + cause);
  ScheduleRetry("session dropped: " + cause, backoff_.NextDelay());
}

void Service::Enter(State state) {
  if (state_ != state) since_ = WallSeconds();
  state_ = state;
  if (listener_) listener_(Snapshot());
}

void Service::OnKeepAliveReadable() {
  int before = 0, after = 0;
  auth_->Value("Sequence", &before);
  int code = auth_->DoKA();
  auth_->Value("Sequence", &after);
  // The sequence moves only for a valid request from the status server.
  if (after != before) {
    ++keepalives_received_;
    last_keepalive_ms_ = EventLoop::NowMs();
    last_keepalive_ = WallSeconds();
    if (code == 0) ++keepalives_sent_;
    // Moved on with every request, so that it never wakes the loop while
    // requests keep coming.
    if (silence_timer_ != 0) {
      loop_.CancelTimer(silence_timer_);
      silence_timer_ = loop_.AddTimer(SessionTimeoutSeconds(), [this] { CheckKeepAliveSilence(); });
    }
    if (listener_) listener_(Snapshot());
  }
  if (code < 0) NoteKeepAliveFault(code);
}

void Service::NoteKeepAliveFault(int code) {
  // Anyone who reaches the port can send junk: one line per datagram would
  // let them fill the log.
  std::string fault = std::string(auth_->StatusMessage) + " (" + std::to_string(code) + ")";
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
  int interval = 15;
  auth_->Value("KeepAliveInterval", &interval);
  double timeout = 3.0 * interval;
  return timeout < kMinDefaultSessionTimeout ? kMinDefaultSessionTimeout : timeout;
}

void Service::CheckKeepAliveSilence() {
  silence_timer_ = 0;
  double timeout = SessionTimeoutSeconds();
  double silent = Seconds(EventLoop::NowMs() - last_keepalive_ms_);
  if (silent >= timeout) {
    return Drop("no Keep-Alive Request for " + SecondsText(timeout), 0);
  }
  silence_timer_ = loop_.AddTimer(timeout - silent, [this] { CheckKeepAliveSilence(); });
}

void Service::Probe() {
  int code = auth_->IsLoggedIn();
  if (code == kProbeNotLoggedIn) {
    ++probe_misses_;
    Log().Write(Level::kInfo, "login probe: %s (%d), %d in a row", auth_->StatusMessage, code,
                probe_misses_);
    if (probe_misses_ >= kProbeMissesForDrop) {
      return Drop(Concat({"the login probe said not logged in ", std::to_string(probe_misses_),
                          " times in a row"}),
                  code);
    }
  } else {
    if (code < 0) {
      // Not an answer about the session (the probe host cannot be found).
      Log().Write(Level::kInfo, "login probe: %s (%d)", auth_->StatusMessage, code);
    }
    probe_misses_ = 0;
  }
  probe_timer_ = loop_.AddTimer(config_.settings.probe_interval, [this] {
    probe_timer_ = 0;
    Probe();
  });
}

void Service::SendToshibaKeepAlive() {
  keepalive_timer_ = 0;
  int code = auth_->DoKA();
  if (code < 0) {
    return Drop(Concat({"a keep-alive could not be sent: ", auth_->StatusMessage, " (",
                        std::to_string(code), ")"}),
                code);
  }
  ++keepalives_sent_;
  last_keepalive_ms_ = EventLoop::NowMs();
  last_keepalive_ = WallSeconds();
  if (listener_) listener_(Snapshot());
  keepalive_timer_ = loop_.AddTimer(ToshibaInterval(), [this] { SendToshibaKeepAlive(); });
}

int Service::ToshibaInterval() {
  int interval = 900;
  auth_->Value("KeepAliveInterval", &interval);
  return interval < 1 ? 1 : interval;
}

void Service::RearmSessionTimers() {
  // A changed interval or timeout counts from the last keep-alive, not from
  // whenever the timer armed with the old one would have fired.
  if (keepalive_timer_ != 0) {
    loop_.CancelTimer(keepalive_timer_);
    double left = ToshibaInterval() - Seconds(EventLoop::NowMs() - last_keepalive_ms_);
    keepalive_timer_ = loop_.AddTimer(left, [this] { SendToshibaKeepAlive(); });
  }
  if (silence_timer_ != 0) {
    loop_.CancelTimer(silence_timer_);
    CheckKeepAliveSilence();
  }
}

void Service::ArmWatchdog() {
  double seconds = notifier_.WatchdogSeconds();
  if (seconds <= 0) return;
  // Half the interval, as the service manager asks.
  watchdog_timer_ = loop_.AddTimer(seconds / 2, [this] {
    notifier_.Send("WATCHDOG=1");
    ArmWatchdog();
  });
}

std::string Service::StatusWords() const {
  switch (state_) {
    case State::kLoggedIn:
      return Concat({"logged in as ", user_, " (", family_, ")"});
    case State::kLoggingIn: return "logging in as " + user_;
    case State::kRetrying: {
      long long left = next_retry_ - WallSeconds();
      return Concat({"retrying in ", SecondsText(left > 0 ? static_cast<double>(left) : 0), ": ",
                     retry_cause_});
    }
    case State::kLoggedOut: return "logged out";
    case State::kStopped: return "stopped";
  }
  return "";
}

void Service::Notify(const std::string& message) {
  // Names come from outside: only printable text reaches the manager.
  notifier_.Send(EscapeBytes(message, EscapeRule().Backslashed("").KeepNewline().Replace('?')));
}

void Service::LogStatus() {
  ServiceSnapshot s = Snapshot();
  Log().Write(Level::kInfo,
              "status: %s; %llu keep-alives received, %llu sent, %llu re-logins, %llu wake-ups; "
              "last error: %s",
              StatusWords().c_str(), static_cast<unsigned long long>(s.keepalives_received),
              static_cast<unsigned long long>(s.keepalives_sent),
              static_cast<unsigned long long>(s.relogins),
              static_cast<unsigned long long>(loop_.WakeUps()),
              s.last_error.empty() ? "none" : s.last_error.c_str());
}

void Service::OnSignal() {
  signalfd_siginfo info {};
  while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    int signal = static_cast<int>(info.ssi_signo);
    switch (signal) {
      case SIGTERM:
      case SIGINT:
        if (attempting_ && stop_after_attempt_) LeaveDuringAttempt(signal);
        Log().Write(Level::kNotice, "%s received: stopping", SignalName(signal));
        RequestStop();
        if (attempting_) break;
        return;
      case SIGHUP: {
        if (attempting_) {
          RequestReload(nullptr);
          break;
        }
        ReloadAndLog();
        break;
      }
      case SIGUSR1: LogStatus(); break;
      case SIGCHLD: hooks_.Reap(); break;
    }
  }
}

ServiceSnapshot Service::Snapshot() const {
  ServiceSnapshot s;
  s.state = state_;
  s.family = family_;
  s.user = user_;
  s.since = since_;
  s.session_start = state_ == State::kLoggedIn ? session_start_ : 0;
  s.last_keepalive = last_keepalive_;
  s.keepalives_sent = keepalives_sent_;
  s.keepalives_received = keepalives_received_;
  s.relogins = relogins_;
  s.last_error_code = last_error_code_;
  s.last_error = last_error_;
  s.next_retry = state_ == State::kRetrying || state_ == State::kLoggedOut ? next_retry_ : 0;
  // The worker owns the store while it logs in.
  s.servers = attempting_ ? attempt_servers_ : StoreServers();
  return s;
}

std::vector<std::pair<std::string, std::string>> Service::StoreServers() const {
  std::vector<std::pair<std::string, std::string>> servers;
  if (auth_ != nullptr) {
    for (auth_->First(); !auth_->AtSentinel(); auth_->Next()) {
      std::string key = auth_->Key();
      const size_t n = key.size();
      // LocalAddress and TestLocalAddress are this side's, not a server's.
      if (n > 7 && key.compare(n - 7, 7, "Address") == 0 && key != "TestLocalAddress" &&
          key != "LocalAddress") {
        servers.emplace_back(key.substr(0, n - 7), static_cast<char*>(*auth_->Value()));
      }
    }
    // With the port in use where the store has one; looked up after the walk,
    // which the one cursor must finish undisturbed.
    for (auto& server : servers) {
      int port = 0;
      if (auth_->Value((server.first + "Port").c_str(), &port) == 0 && port > 0 && port < 65536) {
        server.second += ":" + std::to_string(port);
      }
    }
  }
  return servers;
}

int Service::RequestLogin() {
  if (loop_.Quitting() || state_ == State::kStopped || stop_after_attempt_) return -1;
  if (attempting_) {
    // The attempt is the login asked for; a logout asked before it is void.
    logout_after_attempt_ = false;
    Log().Write(Level::kInfo, "login requested; a login attempt is running");
    return 0;
  }
  if (state_ == State::kLoggedIn || state_ == State::kLoggingIn) return 1;
  long long now = EventLoop::NowMs();
  long long start = backoff_.StartAt(now, last_attempt_ms_);
  double wait = Seconds(start - now);
  if (retry_timer_ != 0) loop_.CancelTimer(retry_timer_);
  retry_cause_ = "login requested";
  next_retry_ = WallSeconds() + static_cast<long long>(std::ceil(wait));
  Enter(State::kRetrying);
  Log().Write(Level::kInfo, "login requested; logging in %s",
              wait > 0 ? ("in " + SecondsText(wait) + " (HoldOff)").c_str() : "now");
  retry_timer_ = loop_.AddTimer(wait, [this] {
    retry_timer_ = 0;
    Attempt();
  });
  return 0;
}

int Service::RequestLogout() {
  if (loop_.Quitting() || state_ == State::kStopped) return 0;
  if (attempting_) {
    if (!logout_after_attempt_) {
      Log().Write(Level::kInfo, "logout requested; logging off when the login attempt ends");
    }
    logout_after_attempt_ = true;
    return 0;
  }
  if (retry_timer_ != 0) loop_.CancelTimer(retry_timer_);
  retry_timer_ = 0;
  next_retry_ = 0;
  int code = 0;
  if (state_ == State::kLoggedIn) {
    EndSession();
    code = auth_->Logout();
    ReportLogout(code);
    hooks_.Run(config_.settings.on_down, "down", family_, user_, "logged out");
  }
  WipeStoredPassword();
  Enter(State::kLoggedOut);
  // A logout asked during the first attempt comes before any READY.
  Notify(Concat({ready_sent_ ? "" : "READY=1\n", "STATUS=logged out"}));
  ready_sent_ = true;
  return code;
}

bool Service::RequestReload(std::string* error) {
  if (attempting_) {
    // The worker reads the password and the user, and the method takes the
    // settings: both wait for its end.
    if (!reload_after_attempt_) {
      Log().Write(Level::kInfo, "reload requested; reloading when the login attempt ends");
    }
    reload_after_attempt_ = true;
    return true;
  }
  Config fresh;
  if (!ReadConfigFile(options_.config_path.c_str(), &fresh, error)) return false;
  WarnAboutConfig(fresh);
  std::string user;
  for (const ConfigEntry& entry : fresh.variables) {
    if (entry.name == "Username") user = entry.value;
  }
  if (user.empty()) {
    *error = fresh.path + ": Username is not set";
    return false;
  }
  if (!TakeDnsTimeout(fresh, error)) return false;
  Config old = std::move(config_);
  config_ = std::move(fresh);
  if (!ReadPassword(error) || !TakeResolverSource(config_, error)) {
    config_ = std::move(old);
    return false;
  }
  if (user != user_ && state_ == State::kLoggedIn) {
    Log().Write(Level::kNotice, "Username changed: the new one is used at the next login");
  }
  user_ = user;
  if (config_.settings.control_socket != old.settings.control_socket) {
    Log().Write(Level::kNotice,
                "ControlSocket changed: the new setting takes effect at the next start");
  }
  if (auth_ != nullptr) {
    ApplySettings();
    if (state_ == State::kLoggedIn) RearmSessionTimers();
  } else {
    backoff_.Configure(config_.settings.retry_min, config_.settings.retry_max,
                       config_.settings.hold_off);
  }
  return true;
}

void Service::RequestStop() {
  if (loop_.Quitting()) return;
  if (attempting_) {
    if (!stop_after_attempt_) {
      Notify("STOPPING=1");
      Log().Write(Level::kNotice, "stopping when the login attempt ends");
    }
    stop_after_attempt_ = true;
    return;
  }
  if (!stop_after_attempt_) Notify("STOPPING=1");
  if (retry_timer_ != 0) loop_.CancelTimer(retry_timer_);
  retry_timer_ = 0;
  if (state_ == State::kLoggedIn) {
    EndSession();
    ReportLogout(LogoutOnTheWayOut());
    hooks_.Run(config_.settings.on_down, "down", family_, user_, "stopped");
  }
  WipeStoredPassword();
  Enter(State::kStopped);
  Log().Write(Level::kNotice, "stopped (exit status %d)", kExitStopped);
  loop_.Quit(kExitStopped);
}

}  // namespace service

namespace service {

int RunService(const ServiceOptions& options) {
  Service service(options);
  return service.Run();
}

}  // namespace service
