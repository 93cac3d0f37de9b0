#include "app/KeepAliveWatch.h"

std::string KeepAliveWatch::Tick(const Family* family, bool ran, int result, const char* status,
                                 long long now, int interval) {
  if (family == nullptr) return "";
  switch (family->keep_alive) {
    case KeepAliveKind::kNone: return "";
    case KeepAliveKind::kSent:
      if (!ran) return "";
      if (result != 0 && !gone_) {
        gone_ = true;
        return "tovra: the keep-alive could not be sent to the provider; the session may have "
               "ended: try status or login\n";
      }
      if (result == 0 && gone_) {
        gone_ = false;
        return "tovra: keep-alives reach the provider again\n";
      }
      return "";
    case KeepAliveKind::kAnswered: break;
  }
  if (ran && family->request_arrived(status)) {
    last_heard_ = now;
    if (gone_) {
      gone_ = false;
      return "tovra: keep-alives from the provider have resumed\n";
    }
    return "";
  }
  const long long limit = SilenceLimit(interval);
  if (gone_ || now - last_heard_ < limit) return "";
  gone_ = true;
  return "tovra: no keep-alive from the provider for " + std::to_string(limit) +
         " s; the session may have ended: try status or login\n";
}
