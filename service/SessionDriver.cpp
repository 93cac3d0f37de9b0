// The family drivers' common part, and detection choosing one.
#include "service/SessionDriver.h"

#include <cstring>

#include "auth/LookupReport.h"
#include "methods/Detection.h"
#include "service/FamilyDrivers.h"
#include "util/Text.h"

namespace service {
namespace {

// IsLoggedIn's answer "User is NOT logged in".
constexpr int kProbeNotLoggedIn = -8;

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

// The drivers, by the family name detection reports.
struct DriverEntry {
  const char* family;
  std::unique_ptr<SessionDriver> (*make)(CAuthentication* method, const FamilyCandidate& found);
};
const DriverEntry kDrivers[] = {
    {"Digital", MakeDigitalDriver},
    {"Toshiba", MakeToshibaDriver},
    {"HP", MakeHpDriver},
};

}  // namespace

SessionDriver::SessionDriver(std::unique_ptr<CAuthentication> method, const char* family,
                             const char* system)
    : method_(std::move(method)), family_(family), system_(system) {}

SessionDriver::~SessionDriver() = default;

bool SessionDriver::CannotLogIn(LoginVerdict*) { return false; }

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
  // Three keep-alive intervals, and never less than 45 s.
  double timeout = 3.0 * KeepAliveInterval(15);
  return timeout < 45 ? 45 : timeout;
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
  return code == kProbeNotLoggedIn ? ProbeAnswer::kNotLoggedIn : ProbeAnswer::kNoAnswer;
}

DetectedDriver DetectSessionDriver(const std::string& family) {
  DetectedDriver out;
  DetectionRequest request;
  request.family = FindFamily(family);
  request.check_wildcard = true;
  LookupRecorder recorder;
  DetectionResult result = Detect(request, &recorder);
  if (result.method != nullptr) {
    for (const DriverEntry& entry : kDrivers) {
      if (strcmp(entry.family, result.found->name) == 0) {
        out.driver = entry.make(result.method, *result.found);
        return out;
      }
    }
    delete result.method;
    out.causes = Concat(
        {"the provider runs ", result.found->system, ", which this service has no driver for"});
    return out;
  }
  out.wildcard = result.wildcard;
  // The lines the shell shows on standard error, where the program names
  // itself, as one cause. They come escaped for a terminal; the log and the
  // status escape what they show themselves, so the text goes back to its
  // bytes first.
  const std::string& lines = result.causes;
  for (size_t start = 0; start < lines.size();) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(start, end - start);
    if (line.compare(0, 7, "tovra: ") == 0) line.erase(0, 7);
    if (!line.empty()) out.causes += (out.causes.empty() ? "" : "; ") + UnescapeText(line);
    start = end + 1;
  }
  if (out.causes.empty()) out.causes = "no family's test name resolves";
  return out;
}

}  // namespace service
