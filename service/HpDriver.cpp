// The HP family: detected by its test name, with no login protocol.
#include "service/ExitStatus.h"
#include "service/FamilyDrivers.h"
#include "util/Text.h"

namespace service {
namespace {

class HpDriver : public SessionDriver {
 public:
  // Takes ownership of method: the caller must not delete it.
  HpDriver(CAuthentication* method, const FamilyCandidate& found)
      : SessionDriver(std::unique_ptr<CAuthentication>(method), found.name, found.system) {}

  // Refuses in every case: Service::OnDetected then ends in Fatal with this exit status and cause,
  // before ApplySettings or StartLogin, so no retry is scheduled.
  bool CannotLogIn(LoginVerdict* verdict) override {
    verdict->kind = LoginVerdict::kFatal;
    verdict->exit_status = kExitNoLoginProtocol;
    verdict->cause = Concat({"the provider runs ", System(), ", which has no login protocol"});
    return true;
  }

  LoginVerdict Judge(int code) override {
    LoginVerdict v;
    v.code = code;
    // A null StatusMessage becomes an empty text, since assigning a null pointer to a std::string
    // is undefined.
    v.error = Method().StatusMessage != nullptr ? Method().StatusMessage : "";
    v.cause = "login failed";
    return v;
  }
};

}  // namespace

std::unique_ptr<SessionDriver> MakeHpDriver(CAuthentication* method, const FamilyCandidate& found) {
  return std::make_unique<HpDriver>(method, found);
}

}  // namespace service
