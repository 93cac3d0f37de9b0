/*
 * Turns each tick's outcome into at most one notice. The flag gone_ latches an episode, so its
 * start and its end are each told once. Toshiba is judged by the send result, Digital by the time
 * since last_heard_, and other methods yield no text.
 */
#include "app/KeepAliveWatch.h"

#include <cstring>

#include "auth/CAuthentication.h"

namespace {

// Outcomes of the Digital keep-alive that mean a request came from the
// status server (answered, or not for a fault of ours).
bool RequestArrived(const char* status) {
  return status != nullptr && (strcmp(status, "Keep-Alive packet sent successfully") == 0 ||
                               strcmp(status, "Failed to send Keep-Alive packet") == 0);
}

}  // namespace

std::string KeepAliveWatch::Tick(int method_type, bool ran, int result, const char* status,
                                 long long now, int interval) {
  if (method_type == CAuthentication::kToshiba) {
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
  }
  if (method_type != CAuthentication::kDigital) return "";
  if (ran && RequestArrived(status)) {
    last_heard_ = now;
    if (gone_) {
      gone_ = false;
      return "tovra: keep-alives from the provider have resumed\n";
    }
    return "";
  }
  // An interval of 600 gives 1800 s; 10 gives 30, raised to 45, as is zero or less. The long long
  // factor keeps large intervals from overflowing int.
  long long limit = 3LL * (interval > 0 ? interval : 0);
  if (limit < kMinSilence) limit = kMinSilence;
  // Silence keeps growing past the limit, so without gone_ every later tick would repeat the
  // notice.
  if (gone_ || now - last_heard_ < limit) return "";
  gone_ = true;
  return "tovra: no keep-alive from the provider for " + std::to_string(limit) +
         " s; the session may have ended: try status or login\n";
}
