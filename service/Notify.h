#ifndef TOVRA_SERVICE_NOTIFY_H
#define TOVRA_SERVICE_NOTIFY_H

#include <string>

namespace service {

/// The service manager's notify socket ($NOTIFY_SOCKET): one datagram of
/// "KEY=value" lines per message. A path, or an abstract name that starts
/// with "@". Without the variable every message is dropped.
class Notifier {
 public:
  /// Takes NOTIFY_SOCKET (and WATCHDOG_USEC/WATCHDOG_PID) from the
  /// environment and removes them, so that no hook inherits them.
  void Open();
  /// Sends the lines; false when there is no socket or the send failed.
  bool Send(const std::string& message) const;
  /// The watchdog interval in seconds, 0 when none is asked for.
  double WatchdogSeconds() const { return watchdog_seconds_; }

 private:
  std::string address_;
  double watchdog_seconds_ = 0;
};

}  // namespace service

#endif
