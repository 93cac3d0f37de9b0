// What the service is asked from outside (control requests and signals):
// login, logout, stop and reload, each carried out now or once the step
// that needs the method has ended.
#include <ctime>
#include <memory>

#include "service/ExitStatus.h"
#include "service/Service.h"
#include "service/ServiceLog.h"
#include "service/ServiceSettings.h"
#include "util/Text.h"

namespace service {

void Service::AnswerAll(std::vector<Answer>* answers, int code, const std::string& message) {
  // Taken first: a request an answer makes waits for the next round.
  std::vector<Answer> waiting = std::move(*answers);
  answers->clear();
  for (Answer& answer : waiting) answer(code, message);
}

void Service::StartLogout(std::function<void(int code)> then) {
  // A logout on a store of its own leaves the method to the loop, which
  // goes on answering the provider's requests until the logout has ended.
  const bool beside = driver_->BeginLogout();
  StartStep(
      kLogoutWords, !beside, [this] { step_code_ = driver_->Logout(); },
      [this, beside, then = std::move(then)] {
        if (beside) driver_->EndLogout();
        if (step_code_ >= 0) provider_session_ = false;
        then(step_code_);
      });
}

void Service::ReportLogout(int code) {
  if (code < 0) {
    last_error_code_ = code;
    last_error_ = driver_->Method().StatusMessage;
    Log().Write(Level::kWarning, "logout failed: %s (%d)%s", driver_->Method().StatusMessage, code,
                StepFault().c_str());
  } else {
    Log().Write(Level::kNotice, "logged out as %s (%s)", user_.c_str(), driver_->Family().c_str());
  }
}

int Service::RequestLogin() {
  if (loop_.Quitting() || state_ == State::kStopped || StopAsked()) return -1;
  if (Attempting()) {
    // The attempt is the login asked for; a logout asked before it is void.
    pending_.Remove(Request::kLogout);
    AnswerAll(&logout_answers_, 0, "logging off when the login attempt ends");
    Log().Write(Level::kInfo, "login requested; a login attempt is running");
    return 0;
  }
  if (state_ == State::kLoggedIn || state_ == State::kLoggingIn) return 1;
  if (offline_) {
    // Put off, as the refusal says: the range's end logs in.
    resume_after_offline_ = true;
    return 2;
  }
  pending_.Remove(Request::kLogout);
  const long long now = Now();
  const long long start = backoff_.StartAt(now, last_attempt_ms_);
  const double wait = (start - now) / 1000.0;
  retry_cause_ = "login requested";
  retry_timer_.ArmMs(start - now);
  Move(Event::kLoginRequested);
  Notify("STATUS=" + StatusWords());
  Log().Write(Level::kInfo, "login requested; logging in %s",
              wait > 0 ? ("in " + SecondsText(wait) + " (HoldOff)").c_str() : "now");
  return 0;
}

void Service::RequestLogout(Answer answer) {
  if (!answer) answer = [](int, const std::string&) {};
  // Asked for: it holds past the end of an offline range too.
  resume_after_offline_ = false;
  if (loop_.Quitting() || state_ == State::kStopped || StopAsked()) {
    return answer(0, "not logged in; staying logged out");
  }
  if (Attempting()) {
    if (!pending_.Has(Request::kLogout)) {
      Log().Write(Level::kInfo, "logout requested; logging off when the login attempt ends");
    }
    pending_.Add(Request::kLogout);
    return answer(0, "logging off when the login attempt ends");
  }
  if (state_ != State::kLoggedIn && !worker_.Busy()) {
    retry_timer_.Cancel();
    pending_.Remove(Request::kAttempt);
    pending_.Remove(Request::kRelogin);
    WipeStoredPassword();
    Move(Event::kLoggedOff);
    Notify("STATUS=" + StatusWords());
    return answer(0, "not logged in; staying logged out");
  }
  // Logged in (or a step of the session runs): answered when its logout ends.
  logout_answers_.push_back(std::move(answer));
  pending_.Add(Request::kLogout);
  if (!worker_.Busy()) DoLogout();
}

void Service::DoLogout() {
  pending_.Remove(Request::kLogout);
  retry_timer_.Cancel();
  pending_.Remove(Request::kAttempt);
  pending_.Remove(Request::kRelogin);
  pending_config_.reset();
  if (state_ != State::kLoggedIn) {
    WipeStoredPassword();
    Move(Event::kLoggedOff);
    Notify("STATUS=" + StatusWords());
    AnswerAll(&logout_answers_, 0, "not logged in; staying logged out");
    return;
  }
  // The session goes on while its logout waits, and stays when it fails.
  StartLogout([this](int code) {
    pending_.Remove(Request::kLogout);
    ReportLogout(code);
    if (code < 0 && state_ == State::kLoggedIn) {
      Log().Write(Level::kNotice, "still logged in as %s (%s)", user_.c_str(),
                  driver_->Family().c_str());
      AnswerAll(&logout_answers_, code, last_error_);
      return;
    }
    EndSession();
    hooks_.Run(config_.settings.on_down, "down", driver_->Family(), user_, "logged out");
    WipeStoredPassword();
    Move(Event::kLoggedOff);
    Notify("STATUS=" + StatusWords());
    AnswerAll(&logout_answers_, code, code < 0 ? last_error_ : std::string("logged out"));
  });
}

void Service::RequestStop(Answer answer) {
  if (loop_.Quitting()) return;
  const bool first = !StopAsked();
  if (first) {
    stop_ = Stop::kAsked;
    Notify("STOPPING=1");
    stop_timer_.Arm(config_.settings.stop_timeout);
  }
  if (Attempting() && driver_ != nullptr) {
    // A login attempt may open a session: it is waited for (within the
    // budget), and logged off.
    if (answer) answer(0, "stopping when the login attempt ends");
    if (first) Log().Write(Level::kNotice, "stopping when the login attempt ends");
    return;
  }
  if (answer) stop_answers_.push_back(std::move(answer));
  // Detection opens no session: nothing to wait for.
  if (worker_.Busy() && driver_ == nullptr) return EndStop();
  if (!worker_.Busy()) DoStop();
}

void Service::DoStop() {
  if (stop_ == Stop::kUnderWay || stop_ == Stop::kWaitingForHooks) return;
  stop_ = Stop::kUnderWay;
  retry_timer_.Cancel();
  // A session this side gave up on (a keep-alive that could not be sent)
  // may still be open at the provider: it is logged off too.
  const bool logged_in = state_ == State::kLoggedIn;
  if (!logged_in && !(provider_session_ && driver_ != nullptr)) return EndStop();
  if (!logged_in) Log().Write(Level::kInfo, "logging off the session the provider may still hold");
  StartLogout([this, logged_in](int code) {
    if (logged_in) EndSession();
    ReportLogout(code);
    // The down hook ran at the drop already.
    if (logged_in &&
        hooks_.Run(config_.settings.on_down, "down", driver_->Family(), user_, "stopped") &&
        hooks_.Running() > 0) {
      // Waited for within the stop's budget; SIGCHLD ends the wait.
      stop_ = Stop::kWaitingForHooks;
      return;
    }
    EndStop();
  });
}

void Service::EndStop() {
  if (loop_.Quitting()) return;
  stop_timer_.Cancel();
  if (stop_ == Stop::kWaitingForHooks) stop_ = Stop::kUnderWay;
  // A step left running keeps the method: the process ends without it.
  if (!worker_.Busy()) WipeStoredPassword();
  hooks_.KillAll();
  Move(Event::kStopped);
  Log().Write(Level::kNotice, "stopped (exit status %d)", kExitStopped);
  AnswerAll(&stop_answers_, 0, "stopped");
  AnswerAll(&reload_answers_, -1, "the service stopped before the reload");
  loop_.Quit(kExitStopped);
}

void Service::ReloadAndLog() {
  pending_.Remove(Request::kReload);
  std::string error;
  if (Busy()) {
    RequestReload(&error);
    return;
  }
  const bool done = RequestReload(&error);
  if (done) {
    Log().Write(Level::kNotice, "config %s reloaded", config_.path.c_str());
  } else {
    Log().WriteLines(Level::kError, "reload refused, old settings kept: ", error);
  }
  AnswerAll(&reload_answers_, done ? 0 : -1, done ? "config reloaded" : error);
}

void Service::RequestReload(Answer answer) {
  reload_answers_.push_back(std::move(answer));
  // Busy: the answer waits for the reload after the step.
  if (Busy()) {
    std::string error;
    RequestReload(&error);
    return;
  }
  ReloadAndLog();
}

bool Service::RequestReload(std::string* error) {
  if (Busy()) {
    // The worker reads the password and the user, and the method takes the
    // settings: both wait for its end.
    if (!pending_.Has(Request::kReload)) {
      Log().Write(Level::kInfo, "reload requested; reloading when the %s ends", step_words_);
    }
    pending_.Add(Request::kReload);
    return true;
  }
  // The manager shows the unit reloading until READY=1 (on its own clock).
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  Notify(
      Concat({"RELOADING=1\nMONOTONIC_USEC=",
              std::to_string(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000)}));
  const bool done = Reload(error);
  Notify(Concat({"READY=1\nSTATUS=", StatusWords()}));
  return done;
}

bool Service::Reload(std::string* error) {
  Config fresh;
  reload_warnings_.clear();
  if (!ReadTrustedConfigFile(options_.config_path.c_str(), &fresh, error)) return false;
  WarnAboutConfig(fresh);
  reload_warnings_ = fresh.warnings;
  std::string doubts = NumericDoubts(fresh);
  for (size_t at = 0; at < doubts.size();) {
    size_t end = doubts.find('\n', at);
    if (end == std::string::npos) end = doubts.size();
    if (end > at) reload_warnings_.push_back(doubts.substr(at, end - at));
    at = end + 1;
  }
  const std::string user = ConfigUser(fresh);
  if (user.empty()) {
    *error = fresh.path + ": Username is not set";
    return false;
  }
  // A refused reload changes nothing: everything is checked before any of
  // it is taken.
  int dns_seconds = 0;
  if (!DnsTimeoutOf(fresh, &dns_seconds, error)) return false;
  *error = ResolverSourceError(fresh);
  if (!error->empty()) return false;
  // The password file may have changed too; a bad one refuses the reload.
  if (!ReadPassword(fresh, error)) return false;
  TakeDnsTimeout(dns_seconds);
  UseResolverSource(fresh);
  if (fresh.settings.control_socket != config_.settings.control_socket) {
    Log().Write(Level::kNotice,
                "ControlSocket changed: the new setting takes effect at the next start");
  }
  if (fresh.settings.device != config_.settings.device) {
    Log().Write(Level::kNotice, "Device changed: the new setting takes effect at the next start");
  }
  // What the open session was made with: a change there is a new session.
  std::string changed;
  if (state_ == State::kLoggedIn && driver_ != nullptr) {
    std::vector<std::string> names;
    for (const ConfigEntry& e : fresh.variables) names.push_back(e.name);
    for (const ConfigEntry& e : config_.variables) names.push_back(e.name);
    for (const std::string& name : names) {
      if (!changed.empty() || !driver_->SessionDependsOn(name)) continue;
      bool had = false, has = false;
      const std::string before = VariableValue(config_, name, &had);
      const std::string after = VariableValue(fresh, name, &has);
      if (had != has || before != after) changed = name;
    }
  }
  if (!changed.empty()) {
    if (user != user_) {
      Log().Write(Level::kNotice, "Username changed: logging off as %s, then logging in as %s",
                  user_.c_str(), user.c_str());
    } else {
      Log().Write(Level::kNotice, "%s changed: logging off, then logging in with the new settings",
                  changed.c_str());
    }
    pending_config_ = std::make_unique<Config>(std::move(fresh));
    pending_user_ = user;
    pending_.Add(Request::kRelogin);
    if (!worker_.Busy()) Relogin();
    return true;
  }
  TakeConfig(std::move(fresh), user);
  return true;
}

void Service::TakeConfig(Config fresh, const std::string& user) {
  config_ = std::move(fresh);
  user_ = user;
  if (driver_ != nullptr) {
    ApplySettings();
    if (state_ == State::kLoggedIn) RearmSessionTimers();
  } else {
    backoff_.Configure(config_.settings.retry_min, config_.settings.retry_max,
                       config_.settings.hold_off);
  }
  hooks_.SetTimeout(config_.settings.hook_timeout);
  // Judged once the step's end that took the config is over: the ranges
  // may have changed.
  offline_timer_.ArmMs(0);
}

void Service::Relogin() {
  pending_.Remove(Request::kRelogin);
  if (pending_config_ == nullptr) return;
  auto take = [this] {
    Config fresh = std::move(*pending_config_);
    pending_config_.reset();
    TakeConfig(std::move(fresh), pending_user_);
  };
  if (state_ != State::kLoggedIn) {
    take();
    return;
  }
  StartLogout([this, take](int code) {
    EndSession();
    // Logged off as the user it was logged in as, with the old servers.
    ReportLogout(code);
    hooks_.Run(config_.settings.on_down, "down", driver_->Family(), user_, "reloaded");
    WipeStoredPassword();
    take();
    // The session is gone either way: a stop or a logout asked meanwhile
    // finds nothing more to log off.
    if (StopAsked() || pending_.Has(Request::kLogout)) {
      Move(Event::kLoggedOff);
      if (StopAsked()) return;
      pending_.Remove(Request::kLogout);
      Notify("STATUS=" + StatusWords());
      AnswerAll(&logout_answers_, code, code < 0 ? last_error_ : std::string("logged out"));
      return;
    }
    const long long now = Now();
    retry_cause_ = kReloadCause;
    retry_timer_.ArmMs(backoff_.StartAt(now, last_attempt_ms_) - now);
    Move(Event::kReloaded);
    Notify("STATUS=" + StatusWords());
  });
}

}  // namespace service
