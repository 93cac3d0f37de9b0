// The family drivers' common part, and detection choosing one.
#include "service/SessionDriver.h"

#include <cstring>

#include "auth/LookupReport.h"
#include "methods/Detection.h"
#include "service/ExitStatus.h"
#include "service/FamilyDrivers.h"
#include "util/Text.h"

namespace service {
namespace {

// The probe's own store: only the look-up and the connect of IsLoggedIn.
class ProbeStore : public CAuthentication {
 public:
  int Login(const char*, const char*) override { return -1; }
  int Logout() override { return -1; }
  int DoKA() override { return -1; }
};

bool EndsWith(const std::string& text, const char* tail) {
  const size_t n = strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

}  // namespace

SessionDriver::SessionDriver(std::unique_ptr<CAuthentication> method, const ::Family& family)
    : method_(std::move(method)), rules_(family), family_(family.name), system_(family.system) {}

SessionDriver::~SessionDriver() = default;

bool SessionDriver::CannotLogIn(LoginVerdict* verdict) const {
  if (rules_.logs_in) return false;
  verdict->kind = LoginVerdict::kFatal;
  verdict->exit_status = kExitNoLoginProtocol;
  verdict->cause = Concat({"the provider runs ", system_, ", which has no login protocol"});
  return true;
}

int SessionDriver::Login(const char* user, const char* password) {
  return method_->Login(user, password);
}

int SessionDriver::Logout() { return method_->Logout(); }

int SessionDriver::SendKeepAlive() { return 0; }

int SessionDriver::RequestFd() { return -1; }

RequestOutcome SessionDriver::AnswerRequests() { return RequestOutcome(); }

double SessionDriver::SendInterval() { return 0; }

std::string SessionDriver::SendFailure(int code) {
  return Concat({"a keep-alive could not be sent: ", method_->StatusMessage, " (",
                 std::to_string(code), ")"});
}

bool SessionDriver::SendAgainSoon(int) { return false; }

bool SessionDriver::BeginLogout() { return false; }

void SessionDriver::EndLogout() {}

int SessionDriver::KeepAliveInterval(int fallback) {
  int interval = fallback;
  method_->Value("KeepAliveInterval", &interval);
  return interval;
}

double SessionDriver::DefaultSessionTimeout() {
  return static_cast<double>(SilenceLimit(KeepAliveInterval(15)));
}

bool SessionDriver::SessionDependsOn(const std::string& variable) const {
  return variable == "Username" || EndsWith(variable, "Name") || EndsWith(variable, "Address") ||
         EndsWith(variable, "Port");
}

void SessionDriver::BeginProbe() {
  if (probe_ == nullptr) probe_ = std::make_unique<ProbeStore>();
  for (const char* name : {"TestLoginName", "TestLoginAddress", "TestLoginPort"}) {
    const BLData* value = method_->Find(name);
    if (value != nullptr) {
      probe_->Set(name, *value);
    } else {
      probe_->Delete(name);
    }
  }
  // No debug log: a reload may close it while the probe runs.
  probe_->LogFile = nullptr;
}

int SessionDriver::Probe() { return probe_ != nullptr ? probe_->IsLoggedIn() : -2; }

ProbeAnswer SessionDriver::EndProbe(int code, std::string* text) {
  // The address it looked up is kept, so the next probe needs no look-up.
  const BLData* found = probe_->Find("TestLoginAddress");
  if (found != nullptr && method_->Find("TestLoginAddress") == nullptr) {
    method_->Set("TestLoginAddress", *found);
  }
  *text = Concat({probe_->StatusMessage, " (", std::to_string(code), ")"});
  if (code == 0) return ProbeAnswer::kLoggedIn;
  return code == CAuthentication::kNotLoggedIn ? ProbeAnswer::kNotLoggedIn : ProbeAnswer::kNoAnswer;
}

DetectedDriver DetectSessionDriver(const std::string& family) {
  DetectedDriver out;
  DetectionRequest request;
  request.family = FindFamily(family);
  request.check_wildcard = true;
  LookupRecorder recorder;
  DetectionResult result = Detect(request, &recorder);
  if (result.method != nullptr) {
    const DriverMaker* maker = DriverMakerFor(*result.found);
    if (maker != nullptr) {
      out.driver = maker->make(std::move(result.method), *result.found);
      return out;
    }
    out.causes = Concat(
        {"the provider runs ", result.found->system, ", which this service has no driver for"});
    return out;
  }
  out.wildcard = result.wildcard;
  // The lines the shell shows on standard error, as one cause; the log and
  // the status escape the outside bytes in it themselves.
  out.causes = result.CauseInOneLine();
  return out;
}

const DriverMaker* DriverMakerFor(const ::Family& family) {
  for (const DriverMaker& maker : kDriverMakers) {
    if (strcmp(maker.family, family.name) == 0) return &maker;
  }
  return nullptr;
}

}  // namespace service
