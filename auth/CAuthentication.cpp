/*
 * Gives the login methods their common ground: login-test defaults in the store, a look-up that
 * tells whether the family's TestName has an address, and status messages. The look-up yields a
 * bare code, which IsAuth turns into a status message; each recorded message also goes to the
 * debug log while LogFile is set.
 */
#include "auth/CAuthentication.h"

#include <climits>
#include <cstdarg>

#include "auth/CResolver.h"
#include "platform/Clock.h"

namespace {
// Single-label name of the provider's login-test host.
constexpr const char* kDefaultTestLoginName = "logintest";
constexpr int kDefaultTestLoginPort = 8080;
}  // namespace

CAuthentication::CAuthentication()
    : MethodType(kDigital), LogFile(nullptr), StatusMessage(""), PreviousStatusMessage("") {
  Set("TestLoginName", kDefaultTestLoginName);
  Set("TestLoginPort", kDefaultTestLoginPort);
}

CAuthentication::~CAuthentication() = default;

int CAuthentication::IsAuth() {
  switch (TestNameVerdict()) {
    case -1: RecordError("Variable TestName not found"); return -1;
    case -2: RecordError("Failed to get IP address for TestName"); return -2;
    case -3: RecordError("No authorative answers when resolving TestName"); return -3;
    case -4: RecordError("No answer from the name server for TestName"); return -4;
    default: break;
  }
  RecordError("Normal Completion");
  return 0;
}

int CAuthentication::TestNameVerdict() {
  char* name = nullptr;
  if (Value("TestName", &name) != 0) return -1;
  CResolver resolver;
  int result = resolver.Resolve(name);
  // Resolve's 0 alone settles nothing: response code 4 without an address also returns 0, yet its
  // verdict is kUnanswered, so -4.
  switch (resolver.LastVerdict) {
    case CResolver::Verdict::kAddress: return 0;
    case CResolver::Verdict::kUnanswered: return -4;
    case CResolver::Verdict::kNoAddress: break;
  }
  // Only kNoAddress gets here: a name error makes Resolve negative, so -2; an answer holding no
  // address gives 0, so -3.
  return result < 0 ? -2 : -3;
}

int CAuthentication::Debug(const char* format, ...) {
  if (LogFile == nullptr) return -1;
  if (format == nullptr) return -2;
  platform::LocalTime t = platform::NowLocal();
  fprintf(LogFile, "%2d-%02d-%02d %2d:%02d:%02d.%03d - ", t.month, t.day, t.year % 100, t.hour,
          t.minute, t.second, t.millisecond);
  va_list args;
  va_start(args, format);
  vfprintf(LogFile, format, args);
  va_end(args);
  // Flushed per entry, since the _exit on a second signal would drop buffered text.
  fflush(LogFile);
  return 0;
}

int CAuthentication::RecordError(const char* message) {
  if (message == nullptr) return -1;
  PreviousStatusMessage = StatusMessage;
  StatusMessage = message;
  // Passed as an argument, so a '%' in message is not read as a conversion.
  Debug("%s\n", message);
  return 0;
}

long long CAuthentication::ServerTimeoutMs() {
  int seconds = kDefaultServerTimeout;
  if (Value("ServerTimeout", &seconds) != 0) seconds = kDefaultServerTimeout;
  // A wait must end: a bound below one second counts as one second.
  if (seconds < 1) seconds = 1;
  // Widened first: 3000000 seconds in milliseconds would overflow a 32-bit int.
  return static_cast<long long>(seconds) * 1000;
}
