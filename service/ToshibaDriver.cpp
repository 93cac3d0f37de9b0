// The Toshiba family's session: this side sends a keep-alive every
// KeepAliveInterval; a send that fails is the drop.
#include <cstring>

#include "methods/CAuthToshiba.h"
#include "service/ExitStatus.h"
#include "service/FamilyDrivers.h"
#include "util/Text.h"

namespace service {
namespace {

// Login's steps: credentials missing or too long for the request, the login
// reply refused, the version refused.
constexpr int kCredentialsUnfit = -1;
constexpr int kLoginRefused = -6;
constexpr int kVersionRefused = -7;
// The method's own text for a refusal of the credentials; -6 is also a
// failed exchange, and only this text tells them apart.
constexpr const char kBadCredentials[] = "Bad Username or Password";
// DoKA's steps that end before anything is sent: the keep-alive server's
// look-up, and the local address (a route that is not there yet).
constexpr int kKeepAliveAddressUnknown = -1;
constexpr int kLocalAddressUnknown = -2;

class ToshibaDriver : public SessionDriver {
 public:
  ToshibaDriver(std::unique_ptr<CAuthentication> method, const ::Family& family)
      : SessionDriver(std::move(method), family) {}

  int SendKeepAlive() override { return Method().DoKA(); }

  // A lost answer of the name server is no drop: the provider has not
  // missed anything yet.
  bool SendAgainSoon(int code) override {
    return code == kKeepAliveAddressUnknown || code == kLocalAddressUnknown;
  }

  double SendInterval() override {
    int interval = KeepAliveInterval(900);
    return interval < 1 ? 1 : interval;
  }

  LoginVerdict Judge(int code) override {
    LoginVerdict v;
    if (code == 0) {
      v.kind = LoginVerdict::kLoggedIn;
      return v;
    }
    const char* message = Method().StatusMessage;
    v.code = code;
    v.error = message;
    const std::string what = Concat({message, " (", std::to_string(code), ")"});
    v.cause = "login failed: " + what;
    // Credentials that cannot fit the login request never will.
    if (code == kCredentialsUnfit) return v.Fatal(kExitUsage, "cannot log in: " + what);
    if (code == kLoginRefused && strcmp(message, kBadCredentials) == 0) {
      return v.Fatal(kExitCredentials, "credentials refused: " + what);
    }
    if (code == kVersionRefused)
      return v.Fatal(kExitClientVersion, "client version refused: " + what);
    return v;
  }
};

}  // namespace

std::unique_ptr<SessionDriver> MakeToshibaDriver(std::unique_ptr<CAuthentication> method,
                                                 const Family& family) {
  return std::make_unique<ToshibaDriver>(std::move(method), family);
}

}  // namespace service
