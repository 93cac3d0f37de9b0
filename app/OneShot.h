#ifndef TOVRA_APP_ONESHOT_H
#define TOVRA_APP_ONESHOT_H

#include "app/Options.h"

/// Exit statuses of the one-shot steps (--login, --logout, --status).
enum OneShotStatus : int {
  kOneShotDone = 0,
  /// Not logged in, or refused by the provider (its message on stderr).
  kOneShotRefused = 1,
  /// Usage or config error (also: no password where one is needed).
  kOneShotConfig = 2,
  /// No family detected.
  kOneShotNoFamily = 3,
  /// A local fault: a socket could not be had.
  kOneShotLocal = 5,
  /// --login or --logout on a family without a login protocol (HP): the
  /// service's status for the same.
  kOneShotNoLoginProtocol = 6,
};

/// Carries out one step for a script and exits: reads the config (--config,
/// else /etc/tovra/tovra.conf when it exists), detects the family, applies
/// the config and logs in, logs off or probes. Starts no keep-alive.
int RunOneShot(const Options& options);

#endif
