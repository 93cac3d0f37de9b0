#ifndef TOVRA_SIM_SIMLOG_H
#define TOVRA_SIM_SIMLOG_H

#include <string>

namespace sim {

/// Writes one line "HH:MM:SS.mmm server  text" to standard output and flushes
/// it, so that a reader behind a pipe sees each message as it happens. Safe
/// to call from every server thread.
void Log(const char* server, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// A client's bytes as text fit for the terminal: printable ASCII stays,
/// anything else becomes \xHH, and more than `limit` bytes end in "...".
std::string Printable(const void* data, size_t length, size_t limit = 64);
std::string Printable(const std::string& text, size_t limit = 64);

}  // namespace sim

#endif
