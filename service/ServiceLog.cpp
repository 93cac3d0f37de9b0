#include "service/ServiceLog.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "util/Text.h"

namespace service {

namespace {
const char* LevelWord(Level level) {
  switch (level) {
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kNotice: return "notice";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
  }
  return "info";
}
}  // namespace

std::string LocalTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  char text[40] = "";
  if (localtime_r(&now.tv_sec, &local) == nullptr) return text;
  size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(text + n, sizeof text - n, ".%03ld", now.tv_nsec / 1000000);
  return text;
}

ServiceLog& Log() {
  static ServiceLog log;
  return log;
}

std::string Escape(const std::string& text) { return EscapeBytes(text); }

bool IsJournalStream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  uintmax_t device = 0, inode = 0;
  if (sscanf(journal_stream, "%ju:%ju", &device, &inode) != 2) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  // The variable is inherited even when standard error has been redirected, so both device and
  // inode must match the descriptor.
  return static_cast<uintmax_t>(st.st_dev) == device && static_cast<uintmax_t>(st.st_ino) == inode;
}

void ServiceLog::Open(bool use_syslog, const std::string& tag) {
  syslog_ = use_syslog;
  journal_ = !use_syslog && IsJournalStream(getenv("JOURNAL_STREAM"), STDERR_FILENO);
  if (!syslog_) return;
  if (!ident_.empty()) closelog();
  ident_ = tag.empty() ? "tovra" : "tovra." + tag;
  openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
}

void ServiceLog::Write(Level level, const char* format, ...) {
  // Longer text is cut to 1023 bytes before escaping, so the escaped line can still exceed that.
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Escaping follows formatting, so a newline inside an argument cannot split the event line.
  std::string line = Escape(text);
  if (sink_) {
    sink_(level, line);
    return;
  }
  if (syslog_) {
    syslog(static_cast<int>(level), "%s: %s", LevelWord(level), line.c_str());
    return;
  }
  if (journal_) {
    // The journal stamps each line itself.
    fprintf(stderr, "<%d>%s: %s\n", static_cast<int>(level), LevelWord(level), line.c_str());
  } else {
    fprintf(stderr, "%s %s: %s\n", LocalTime().c_str(), LevelWord(level), line.c_str());
  }
  fflush(stderr);
}

void ServiceLog::WriteLines(Level level, const char* prefix, const std::string& text) {
  size_t start = 0;
  // Empty text still gives one line, and a final newline adds none: for "a\n", start becomes 2,
  // the size, and the loop ends.
  do {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    Write(level, "%s%s", prefix, text.substr(start, end - start).c_str());
    start = end + 1;
  } while (start < text.size());
}

}  // namespace service
