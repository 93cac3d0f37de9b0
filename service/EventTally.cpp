#include "service/EventTally.h"

namespace service {
namespace {

// A kind that keeps repeating is told at least this often, so that the log
// shows an attack that never pauses.
constexpr long long kRetellMs = 10 * 60 * 1000;

}  // namespace

void EventTally::Note(int kind, int priority, const std::string& line, long long now_ms) {
  auto found = kinds_.find(kind);
  if (found != kinds_.end()) {
    Kind& k = found->second;
    if (now_ms - k.first_ms < kRetellMs) {
      ++k.repeats;
      return;
    }
    TellOne(k);
    kinds_.erase(found);
  }
  logger_(priority, line);
  kinds_[kind] = Kind{line, priority, now_ms, 0};
}

void EventTally::TellOne(const Kind& k) {
  if (k.repeats == 0) return;
  logger_(k.priority, k.line + " (" + std::to_string(k.repeats) + " more times)");
}

void EventTally::Tell() {
  for (const auto& entry : kinds_) TellOne(entry.second);
  kinds_.clear();
}

}  // namespace service
