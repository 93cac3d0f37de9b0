#ifndef TOVRA_SERVICE_SESSIONDRIVER_H
#define TOVRA_SERVICE_SESSIONDRIVER_H

#include <memory>
#include <string>

#include "auth/CAuthentication.h"
#include "methods/Families.h"

namespace service {

/// What a login's outcome means to the service.
struct LoginVerdict {
  enum Kind {
    kLoggedIn,
    /// Worth another attempt after the back-off.
    kRetry,
    /// Worth another attempt, but not before RetryMax (the provider asks
    /// for a pause).
    kRetryAfterMax,
    /// Retrying cannot cure it: the service ends with exit_status.
    kFatal,
  };
  Kind kind = kRetry;
  int exit_status = 0;
  /// The log line's words ("credentials refused: ... (status 2)").
  std::string cause;
  /// The last error as the status shows it: the code (a provider's status
  /// where there is one) and the method's text.
  int code = 0;
  std::string error;

  /// This verdict made fatal: the service ends with status, saying why.
  LoginVerdict Fatal(int status, const std::string& why) const {
    LoginVerdict v = *this;
    v.kind = kFatal;
    v.exit_status = status;
    v.cause = why;
    return v;
  }
};

/// What arrived for the session while logged in, answered without waiting.
struct RequestOutcome {
  /// A valid Keep-Alive Request came from the provider.
  bool request = false;
  /// ... and it was answered.
  bool answered = false;
  /// A failure worth a log line ("text (code)"); empty when none.
  std::string fault;
};

/// A login probe's answer.
enum class ProbeAnswer { kLoggedIn, kNotLoggedIn, kNoAnswer };

/// Everything about a session that differs between provider families, so
/// that the service above has no family branch: how a login's result is
/// classified, what keeps the session alive (answering the provider's
/// requests, or a send schedule of this side's own), what counts as a drop,
/// and the steps that may wait on the network.
///
/// Threads: the steps (Login, Logout, SendKeepAlive, Probe) run on the
/// service's step worker, one at a time, while the loop leaves the method
/// alone, except that AnswerRequests may run on the loop during a Probe
/// (the probe works on a copy of what it needs) and during a Logout that
/// BeginLogout readied. Everything else runs on the loop.
class SessionDriver {
 public:
  /// family is the method's row in the registry.
  SessionDriver(std::unique_ptr<CAuthentication> method, const Family& family);
  virtual ~SessionDriver();
  SessionDriver(const SessionDriver&) = delete;
  SessionDriver& operator=(const SessionDriver&) = delete;

  /// The family's name ("Digital").
  const std::string& Family() const { return family_; }
  const std::string& System() const { return system_; }
  /// Its row in the registry: the rules it shares with the front ends.
  const ::Family& Rules() const { return rules_; }
  /// The login method and its store (settings, servers, the debug log).
  CAuthentication& Method() { return *method_; }
  const CAuthentication& Method() const { return *method_; }

  /// A family that cannot log in at all (no login protocol): true with the
  /// verdict, before any attempt.
  bool CannotLogIn(LoginVerdict* verdict) const;

  // Steps (worker).
  /// The login dialogue and what the session needs looked up before it
  /// starts: 0 or the method's negative code.
  virtual int Login(const char* user, const char* password);
  virtual int Logout();
  /// One keep-alive of this side's own (SendInterval > 0).
  virtual int SendKeepAlive();
  /// The login probe, on the copy that BeginProbe made.
  virtual int Probe();

  // The loop's side.
  /// How the login's code classifies.
  virtual LoginVerdict Judge(int code) = 0;
  /// The descriptor that turns readable when the provider asks for a
  /// keep-alive; -1 for a family whose provider asks for none.
  virtual int RequestFd();
  /// Answers what arrived on RequestFd, never waiting.
  virtual RequestOutcome AnswerRequests();
  /// Seconds between keep-alives this side sends; 0 when it sends none.
  virtual double SendInterval();
  /// The drop a failed SendKeepAlive makes, in words.
  virtual std::string SendFailure(int code);
  /// A failed SendKeepAlive that never reached the provider for a cause
  /// that may pass (a look-up that went unanswered): sent again soon, and
  /// only a silence longer than the session's time-out is a drop.
  virtual bool SendAgainSoon(int code);
  /// Readies the logout to run on a store of its own, so that requests go
  /// on being answered while it waits: true when it does (EndLogout, on the
  /// loop, then takes its outcome back); false, the logout uses the method
  /// and nothing else may meanwhile.
  virtual bool BeginLogout();
  virtual void EndLogout();
  /// The silence after which a session whose provider asks for keep-alives
  /// is taken as dropped, when SessionTimeout is not set.
  virtual double DefaultSessionTimeout();
  /// Whether a session logged in with the old settings must be logged off
  /// and on again under the new value of this store variable (the user, a
  /// server's name, address or port).
  virtual bool SessionDependsOn(const std::string& variable) const;
  /// Copies what the probe reads into its own store (before Probe).
  virtual void BeginProbe();
  /// Takes the probe's outcome (after Probe): its answer, and the words for
  /// the log in *text ("User is NOT logged in (-8)").
  virtual ProbeAnswer EndProbe(int code, std::string* text);

 protected:
  /// KeepAliveInterval in whole seconds, or fallback when it is absent.
  int KeepAliveInterval(int fallback);

 private:
  std::unique_ptr<CAuthentication> method_;
  const ::Family& rules_;
  std::string family_;
  std::string system_;
  /// The probe's own store: the loop may answer keep-alives while it runs.
  std::unique_ptr<CAuthentication> probe_;
};

/// What detection found.
struct DetectedDriver {
  /// The driver of the first family that answers; nullptr when none does.
  std::unique_ptr<SessionDriver> driver;
  /// Without a driver: the causes in words (the shell's lines on standard
  /// error, as one text).
  std::string causes;
  /// The name server answers every name: only the Family key can help.
  bool wildcard = false;
};

/// Detection (a step: it waits on the network): only the family named when
/// family is set (the Family key), else the wildcard check and then the
/// families in order.
DetectedDriver DetectSessionDriver(const std::string& family);

}  // namespace service

#endif
