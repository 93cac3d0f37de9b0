// The provider families, one row each: what is known of a family beyond its
// method's operations lives here, so that detection, the config, the
// options, the front ends and the service's drivers read one list.
#include "methods/Families.h"

#include <cstring>
#include <strings.h>

#include "methods/CAuthDigital.h"
#include "methods/CAuthHP.h"
#include "methods/CAuthToshiba.h"

namespace {

template <typename Method>
std::unique_ptr<CAuthentication> Make() {
  return std::make_unique<Method>();
}

// DoKA's outcomes that mean the status server's request came: answered, or
// its answer could not be sent.
bool DigitalRequestArrived(const char* status) {
  return status != nullptr && (strcmp(status, "Keep-Alive packet sent successfully") == 0 ||
                               strcmp(status, "Failed to send Keep-Alive packet") == 0);
}

}  // namespace

const Family kFamilies[] = {
    // Login -3 to -1: the keep-alive socket (allocate, bind, learn its port).
    {"Digital",
     "a Digital system",
     "This is a Digital system\n",
     Make<CAuthDigital>,
     true,
     true,
     KeepAliveKind::kAnswered,
     {-3, -1},
     {},
     DigitalRequestArrived},
    // Login -4: the login connection's socket; Logout -4: the local UDP
    // socket on LocalPort (a running service may hold it).
    {"Toshiba",
     "a Toshiba system",
     "This is a Toshiba system\n",
     Make<CAuthToshiba>,
     true,
     false,
     KeepAliveKind::kSent,
     {-4, -4},
     {-4, -4},
     nullptr},
    {"HP",
     "an HP system",
     "This is an HP system\n",
     Make<CAuthHP>,
     false,
     false,
     KeepAliveKind::kNone,
     {},
     {},
     nullptr},
};
const int kFamilyCount = sizeof(kFamilies) / sizeof(kFamilies[0]);

const Family* FindFamily(const std::string& name) {
  for (const Family& family : kFamilies) {
    if (strcasecmp(family.name, name.c_str()) == 0) return &family;
  }
  return nullptr;
}

std::string TestNameOf(const Family& family) {
  std::unique_ptr<CAuthentication> probe = family.make();
  char* name = nullptr;
  if (probe->Value("TestName", &name) != 0 || name == nullptr) return "";
  return name;
}

std::string FamilyNamesInWords(bool without_login) {
  std::string words;
  int count = 0;
  for (const Family& family : kFamilies) count += !without_login || !family.logs_in;
  int written = 0;
  for (const Family& family : kFamilies) {
    if (without_login && family.logs_in) continue;
    if (written > 0) words += written == count - 1 ? " or " : ", ";
    words += family.name;
    ++written;
  }
  return words;
}

bool IsLocalFault(const Family& family, FamilyStep step, int code) {
  switch (step) {
    case FamilyStep::kLogin: return family.local_login.Holds(code);
    case FamilyStep::kLogout: return family.local_logout.Holds(code);
    case FamilyStep::kStatus:
      // The probe is the same for every family: its socket and its
      // non-blocking mode.
      return code >= CAuthentication::kProbeLocalWorst && code <= CAuthentication::kProbeLocalBest;
  }
  return false;
}
