#ifndef TOVRA_APP_KEEPALIVEWATCH_H
#define TOVRA_APP_KEEPALIVEWATCH_H

#include <string>

/// Tells the user when the session seems gone and when it comes back: no
/// Digital Keep-Alive Request for 3 x KeepAliveInterval (at least 45 s), or a
/// Toshiba keep-alive that could not be sent. One line when an episode
/// begins and one when it ends; nothing else changes.
class KeepAliveWatch {
 public:
  /// The shortest Digital silence that counts as an episode.
  static constexpr int kMinSilence = 45;

  /// Starts watching at `now` (whole seconds): the thread's start counts as
  /// the last sign of the provider.
  explicit KeepAliveWatch(long long now) : last_heard_(now) {}

  /// Called at every tick. `ran`: a keep-alive was made in this tick, with
  /// `result` and the status message it recorded. Returns the line for
  /// standard error (with its line end), or an empty text.
  std::string Tick(int method_type, bool ran, int result, const char* status, long long now,
                   int interval);

 private:
  long long last_heard_;
  bool gone_ = false;
};

#endif
