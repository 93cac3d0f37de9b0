// The HP family: detected by its test name, with no login protocol (the
// registry's row says so, and the service ends before any attempt).
#include "service/FamilyDrivers.h"

namespace service {
namespace {

class HpDriver : public SessionDriver {
 public:
  HpDriver(std::unique_ptr<CAuthentication> method, const ::Family& family)
      : SessionDriver(std::move(method), family) {}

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

std::unique_ptr<SessionDriver> MakeHpDriver(std::unique_ptr<CAuthentication> method,
                                            const Family& family) {
  return std::make_unique<HpDriver>(std::move(method), family);
}

}  // namespace service
