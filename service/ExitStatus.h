#ifndef TOVRA_SERVICE_EXITSTATUS_H
#define TOVRA_SERVICE_EXITSTATUS_H

namespace service {

/// Exit statuses of service mode; the unit file keeps the fatal ones from
/// restarting.
enum ExitStatus : int {
  /// Stopped by a signal or a stop request (after logging off when logged in).
  kExitStopped = 0,
  /// Usage, config or password file error.
  kExitUsage = 2,
  /// The provider refused the credentials (unknown user, wrong password,
  /// account or user disabled).
  kExitCredentials = 3,
  /// The provider refused this client's version.
  kExitClientVersion = 4,
  /// A local fault: a socket could not be opened or bound.
  kExitLocal = 5,
  /// The provider runs a family without a login protocol (HP).
  kExitNoLoginProtocol = 6,
  /// Plus the signal's number: a second SIGTERM or SIGINT cut the logout on
  /// the way out short (143, 130), as a shell reports a process it ended.
  kExitSignalBase = 128,
};

}  // namespace service

#endif
