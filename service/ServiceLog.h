#ifndef TOVRA_SERVICE_SERVICELOG_H
#define TOVRA_SERVICE_SERVICELOG_H

#include <functional>
#include <string>

namespace service {

/// syslog priorities, the numbers the journal's "<N>" prefixes carry.
enum class Level { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

/// Where the service's event lines go: standard error, as "level: text" after
/// the journal's "<N>" prefix when standard error is the journal, else after
/// the local time ("2026-12-25 10:04:31.217 notice: text", as a foreground
/// daemon's log reads); or syslog, which stamps its own.
class ServiceLog {
 public:
  /// Looks at JOURNAL_STREAM and standard error once; use_syslog sends the
  /// lines to syslog(3) instead, as ident "tovra", or "tovra.TAG" when a tag
  /// is given.
  void Open(bool use_syslog, const std::string& tag = std::string());
  /// One line; every byte outside printable ASCII is escaped as \xHH, so
  /// outside text (server replies, names) reaches the log harmless.
  void Write(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  /// Each line of text as an event line of its own, after the same prefix:
  /// a config with three faults gives three lines, each naming its line.
  void WriteLines(Level level, const char* prefix, const std::string& text);
  /// Sends every line (escaped, without the level's word) to sink instead
  /// (tests); nullptr restores standard error or syslog.
  void SetSink(std::function<void(Level level, const std::string& line)> sink) {
    sink_ = std::move(sink);
  }

 private:
  bool journal_ = false;
  bool syslog_ = false;
  std::string ident_;  // openlog keeps the pointer
  std::function<void(Level, const std::string&)> sink_;
};

/// The process's one service log.
ServiceLog& Log();

/// The local time to the millisecond: "2026-12-25 10:04:31.217".
std::string LocalTime();

/// Text with bytes outside printable ASCII as \xHH and a backslash doubled.
std::string Escape(const std::string& text);

/// Whether JOURNAL_STREAM ("DEV:INODE") names the descriptor fd.
bool IsJournalStream(const char* journal_stream, int fd);

}  // namespace service

#endif
