// Offline hours: inside a range of OfflineHours the service logs off and
// stays off; at the range's end it logs in again.
#include <ctime>

#include "common/OfflineHours.h"
#include "service/Service.h"
#include "service/ServiceLog.h"
#include "util/Text.h"

namespace service {
namespace {

// The wall clock may step (NTP on a router without a clock chip sets it
// minutes after boot): the ranges are looked at again at least this often,
// but only while a config has them.
constexpr long long kLongestCheckGapSeconds = 60;

/// Seconds since local midnight of a wall-clock moment, as the C library's
/// local time (TZ) gives it.
long long LocalSecondOfDay(long long wall) {
  time_t t = static_cast<time_t>(wall);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
}

}  // namespace

void Service::CheckOfflineHours() {
  const std::vector<common::OfflineRange>& ranges = config_.settings.offline_ranges;
  // A stay whose logoff ended after the stay did: its login is due now.
  const bool resume_due = !offline_ && resume_after_offline_ && state_ == State::kLoggedOut;
  if (ranges.empty()) {
    offline_timer_.Cancel();
    if (offline_ || resume_due) LeaveOffline();
    return;
  }
  const common::OfflineVerdict v =
      common::JudgeOfflineHours(ranges, LocalSecondOfDay(clock_.WallSeconds()));
  const std::string until = v.until >= 0 ? common::MinuteText(v.until) : "";
  if (v.offline && (!offline_ || until != offline_until_)) EnterOffline(until);
  if (!v.offline && (offline_ || resume_due)) LeaveOffline();
  long long wait = v.seconds_to_change;
  if (wait <= 0 || wait > kLongestCheckGapSeconds) wait = kLongestCheckGapSeconds;
  offline_timer_.Arm(static_cast<double>(wait));
}

void Service::EnterOffline(const std::string& until) {
  const bool already = offline_;
  offline_ = true;
  offline_until_ = until;
  if (already) {
    // The range grew (a reload): the same stay, a new end.
    if (listener_) listener_(Snapshot());
    return;
  }
  const std::string when = until.empty() ? "" : " until " + until;
  if (loop_.Quitting() || StopAsked()) return;
  if (state_ == State::kLoggedOut && !worker_.Busy()) {
    // Logged out already: a login asked for meanwhile waits for the end.
    Log().Write(Level::kInfo, "offline hours%s", when.c_str());
    Notify("STATUS=" + StatusWords());
    if (listener_) listener_(Snapshot());
    return;
  }
  Log().Write(Level::kNotice, "offline hours%s: logging off", when.c_str());
  // A logout someone asked for that has not ended yet holds past the range
  // (one still under way while resume_after_offline_ holds is a stay's own).
  const bool asked =
      !resume_after_offline_ && (pending_.Has(Request::kLogout) || !logout_answers_.empty());
  RequestLogout(nullptr);
  // Set after the request, which clears it: the range's end logs in again.
  resume_after_offline_ = !asked;
  // Already logged out by the request: the manager and watchers hear of the stay.
  if (state_ == State::kLoggedOut) {
    Notify("STATUS=" + StatusWords());
    if (listener_) listener_(Snapshot());
  }
}

void Service::LeaveOffline() {
  offline_ = false;
  offline_until_.clear();
  const bool resume = resume_after_offline_;
  resume_after_offline_ = false;
  if (resume && state_ != State::kLoggedOut && !loop_.Quitting() && !StopAsked()) {
    // The logoff the stay began still runs (a login attempt, a slow
    // logout): the login follows its end (Move looks again then).
    resume_after_offline_ = true;
    Log().Write(Level::kInfo, "offline hours over; logging in again once the logoff has ended");
    return;
  }
  if (!resume || state_ != State::kLoggedOut || loop_.Quitting() || StopAsked()) {
    Log().Write(Level::kInfo, "offline hours over%s",
                state_ == State::kLoggedOut ? "; staying logged out (logout requested)" : "");
    Notify("STATUS=" + StatusWords());
    if (listener_) listener_(Snapshot());
    return;
  }
  Log().Write(Level::kNotice, "offline hours over: logging in again");
  RequestLogin();
  retry_cause_ = "offline hours over";
}

}  // namespace service
