#ifndef TOVRA_SERVICE_EVENTTALLY_H
#define TOVRA_SERVICE_EVENTTALLY_H

#include <functional>
#include <map>
#include <string>

namespace service {

/// Logs each kind of event once and counts its repeats, so that a peer who
/// can make an event happen at will (connect and say nothing, connect as
/// another user) cannot fill the log. The count of a kind is told in one
/// line when the tally is told (the events have been quiet for a while, the
/// socket closes), or when the kind was first logged long ago; the next
/// event of a kind told is logged in full again.
class EventTally {
 public:
  using Logger = std::function<void(int priority, const std::string& line)>;

  explicit EventTally(Logger logger) : logger_(std::move(logger)) {}

  /// The event `kind` happened at now_ms: line is logged (with priority)
  /// unless this kind was logged already and not yet told; then counted.
  void Note(int kind, int priority, const std::string& line, long long now_ms);
  /// Logs "LINE (N more times)" for each kind that repeated, and forgets them.
  void Tell();
  /// Whether any event is waiting to be told.
  bool Pending() const { return !kinds_.empty(); }

 private:
  struct Kind {
    std::string line;
    int priority = 0;
    long long first_ms = 0;
    unsigned long long repeats = 0;
  };
  void TellOne(const Kind& kind);

  Logger logger_;
  std::map<int, Kind> kinds_;
};

}  // namespace service

#endif
