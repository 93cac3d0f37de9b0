#ifndef TOVRA_APP_KEEPALIVEWATCH_H
#define TOVRA_APP_KEEPALIVEWATCH_H

#include <string>

#include "methods/Families.h"

/// Tells the user when the session seems gone and when it comes back, by the
/// family's rule: no request of a provider that asks for keep-alives for its
/// silence limit (SilenceLimit), or a keep-alive of this side's own that
/// could not be sent. One line when an episode begins and one when it ends;
/// nothing else changes.
class KeepAliveWatch {
 public:
  /// Starts watching at `now` (whole seconds): the thread's start counts as
  /// the last sign of the provider.
  explicit KeepAliveWatch(long long now) : last_heard_(now) {}

  /// Called at every tick for the session's family (nullptr: none known).
  /// `ran`: a keep-alive was made in this tick, with `result` and the status
  /// message it recorded. Returns the line for standard error (with its line
  /// end), or an empty text.
  std::string Tick(const Family* family, bool ran, int result, const char* status, long long now,
                   int interval);

 private:
  long long last_heard_;
  bool gone_ = false;
};

#endif
