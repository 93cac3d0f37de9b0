// The Digital family's session: the provider's status server asks for each
// keep-alive, and its silence is the drop.
#include <cstring>
#include <memory>

#include "methods/CAuthDigital.h"
#include "platform/Secret.h"
#include "platform/Socket.h"
#include "service/ExitStatus.h"
#include "service/FamilyDrivers.h"
#include "util/Text.h"

namespace service {
namespace {

// Login Response statuses that retrying cannot cure.
bool IsCredentialRefusal(int status) { return status >= 1 && status <= 4; }
bool IsVersionRefusal(int status) { return status == 103 || status == 300 || status == 301; }
// "Login retry limit exceeded": the provider asks for a long pause.
constexpr int kRetryLimitExceeded = 101;
// Login's step that runs the dialogue (negotiation included).
constexpr int kDialogueStep = -4;
// Login's step that judges the server's status.
constexpr int kStatusStep = -6;
// DoKA's code for a status server whose address is not known.
constexpr int kNoStatusAddress = -2;

class DigitalDriver : public SessionDriver {
 public:
  DigitalDriver(std::unique_ptr<CAuthDigital> method, const ::Family& family)
      : SessionDriver(std::move(method), family), digital_(static_cast<CAuthDigital&>(Method())) {}

  int Login(const char* user, const char* password) override {
    status_unknown_ = false;
    int code = digital_.Login(user, password);
    if (code != 0) return code;
    // The status server is looked up here, on the worker, once a session:
    // a look-up on the loop would stop it, and one that failed is not tried
    // again for every datagram.
    if (digital_.Find("StatusAddress") == nullptr && digital_.CheckDNS("Status") != 0) {
      status_unknown_ = true;
      // Login's own outcome stays the status message.
      digital_.RecordError("Login was successful");
    }
    return 0;
  }

  LoginVerdict Judge(int code) override {
    LoginVerdict v;
    if (code == 0) {
      v.kind = LoginVerdict::kLoggedIn;
      return v;
    }
    const char* message = digital_.StatusMessage;
    v.code = code;
    v.error = message;
    int status = -1;
    if (code == kStatusStep && digital_.Value("LastStatus", &status) == 0) {
      v.code = status;
      const std::string what = Concat({message, " (status ", std::to_string(status), ")"});
      if (IsCredentialRefusal(status))
        return v.Fatal(kExitCredentials, "credentials refused: " + what);
      if (IsVersionRefusal(status))
        return v.Fatal(kExitClientVersion, "client version refused: " + what);
      v.kind = status == kRetryLimitExceeded ? LoginVerdict::kRetryAfterMax : LoginVerdict::kRetry;
      v.cause = "login refused: " + what;
      return v;
    }
    if (IsLocalFault(Rules(), FamilyStep::kLogin, code)) {
      return v.Fatal(kExitLocal,
                     Concat({"local fault: ", message, " (", std::to_string(code), ")"}));
    }
    if (code == kDialogueStep) {
      const int refused = digital_.NegotiationStatus;
      if (IsVersionRefusal(refused)) {
        // The Protocol Response refused this client: its own code and text,
        // not the "Failed to locate login server" that sums it up.
        v.code = refused;
        v.error = CAuthDigital::StatusText(static_cast<short>(refused));
        return v.Fatal(kExitClientVersion, Concat({"client version refused: ", v.error, " (status ",
                                                   std::to_string(refused), ")"}));
      }
      // The dialogue's own outcome says what went wrong; Login only sums it up.
      v.error = digital_.PreviousStatusMessage;
      v.cause = Concat({"login failed: ", v.error, " (", std::to_string(code), ")"});
      return v;
    }
    v.cause = Concat({"login failed: ", message, " (", std::to_string(code), ")"});
    return v;
  }

  // The logout dialogue runs on a copy of the store, with buffers of its
  // own, so that the status server's requests are answered while a late
  // logout server is waited for: the provider would end the session itself
  // otherwise.
  bool BeginLogout() override {
    logout_ = std::make_unique<CAuthDigital>();
    for (digital_.First(); !digital_.AtSentinel(); digital_.Next()) {
      logout_->Set(digital_.Key(), *digital_.Value());
    }
    logout_->LogFile = digital_.LogFile;
    return true;
  }

  int Logout() override { return logout_ != nullptr ? logout_->Logout() : digital_.Logout(); }

  void EndLogout() override {
    if (logout_ == nullptr) return;
    // Its outcome, and what it looked up, as if the method had run it.
    digital_.RecordError(logout_->PreviousStatusMessage);
    digital_.RecordError(logout_->StatusMessage);
    for (const char* name : {"LogoutName", "LogoutAddress", "LastStatus"}) {
      const BLData* value = logout_->Find(name);
      if (value != nullptr) digital_.Set(name, *value);
    }
    char* password = nullptr;
    if (logout_->Value("Password", &password) == 0 && password != nullptr) {
      WipeSecret(password, strlen(password));
    }
    logout_.reset();
  }

  int RequestFd() override { return digital_.KeepAliveSocket.Fd(); }

  RequestOutcome AnswerRequests() override {
    RequestOutcome out;
    if (status_unknown_) {
      // Nobody to answer: what came is dropped unread, and no look-up starts.
      digital_.KeepAliveSocket.DiscardQueued();
      out.fault =
          Concat({"Unable to locate StatusAddress (", std::to_string(kNoStatusAddress), ")"});
      return out;
    }
    int code = digital_.DoKA();
    // The shell's keep-alive watch reads the same rule.
    out.request = Rules().request_arrived(digital_.StatusMessage);
    out.answered = out.request && code == 0;
    if (code < 0) out.fault = Concat({digital_.StatusMessage, " (", std::to_string(code), ")"});
    return out;
  }

 private:
  CAuthDigital& digital_;
  // The logout's own store while it runs (BeginLogout to EndLogout).
  std::unique_ptr<CAuthDigital> logout_;
  // The status server's look-up failed this session: remembered until the
  // next login.
  bool status_unknown_ = false;
};

}  // namespace

std::unique_ptr<SessionDriver> MakeDigitalDriver(std::unique_ptr<CAuthentication> method,
                                                 const Family& family) {
  // Detection made this object for the Digital row of the registry.
  return std::make_unique<DigitalDriver>(
      std::unique_ptr<CAuthDigital>(static_cast<CAuthDigital*>(method.release())), family);
}

}  // namespace service
