#include "sim/SimLog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/time.h>

#include "util/Text.h"

namespace sim {

namespace {
std::mutex log_mutex;
}  // namespace

void Log(const char* server, const char* format, ...) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  // A message beyond 1023 characters is cut, not refused.
  char text[1024];
  va_list args;
  va_start(args, format);
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start above set it
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Taken after the formatting, so threads wait only for the output; two lines may therefore
  // appear slightly out of time order.
  std::lock_guard<std::mutex> hold(log_mutex);
  printf("%02d:%02d:%02d.%03d %-9s %s\n", local.tm_hour, local.tm_min, local.tm_sec,
         static_cast<int>(now.tv_usec / 1000), server, text);
  fflush(stdout);
}

std::string Printable(const void* data, size_t length, size_t limit) {
  // A backslash as \x5C too: every escape in the log then has one form.
  return EscapeBytes(std::string_view(static_cast<const char*>(data), length),
                     EscapeRule().Backslashed("").Hex("\\").Limit(limit));
}

std::string Printable(const std::string& text, size_t limit) {
  return Printable(text.data(), text.size(), limit);
}

}  // namespace sim
