#ifndef TOVRA_APP_OPTIONS_H
#define TOVRA_APP_OPTIONS_H

#include <cstdio>

/// What one run of tovra does, chosen by its command line.
enum class RunMode {
  kShell,        // no argument: the interactive shell
  kCommandLine,  // a first argument without '-': detection line and the echo
  kHelp,         // -h, --help
  kVersion,      // -V, --version
  kService,      // -S, --service
  kLogin,        // --login
  kLogout,       // --logout
  kStatus,       // --status
  kCheckConfig,  // --check-config
};

/// The parsed command line. Pointers point into argv.
struct Options {
  RunMode mode = RunMode::kShell;
  const char* config = nullptr;  // --config FILE, or none
  bool verbose = false;          // -v, --verbose
  bool password_stdin = false;   // --password-stdin
  bool syslog = false;           // --syslog
  bool json = false;             // --json
  const char* family = nullptr;  // --family NAME, or none
  /// Command-line mode: the index in argv of the argument to echo.
  int echo_index = 0;
  /// --syslog-tag NAME, or none.
  const char* syslog_tag = nullptr;
};

/// Exit status of a usage error (unknown option, missing or stray argument).
constexpr int kUsageStatus = 2;

/// Parses argv into options. Returns 0, or kUsageStatus after writing the
/// reason and a pointer to --help to err.
int ParseOptions(int argc, char** argv, Options* options, FILE* err);

/// Writes the usage of every mode and option.
void PrintHelp(FILE* out);

/// Writes the program's name and the build's version.
void PrintVersion(FILE* out);

#endif
