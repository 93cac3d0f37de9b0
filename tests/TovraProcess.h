#ifndef TOVRA_TESTS_TOVRAPROCESS_H
#define TOVRA_TESTS_TOVRAPROCESS_H

#include <map>
#include <string>
#include <vector>

/// Runs a program (by default the built tovra) with pipes: standard input
/// fed from a string, standard output and error collected, a hard time limit.
/// Environment variables given in `env` are set (an empty value unsets).
struct ProcessResult {
  int exit_status = -1;  // 0..255, or -1 when killed or not started
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::vector<std::string> args;  // after the program name
  std::map<std::string, std::string> env;
  std::string input;
  int timeout_ms = 20000;
  /// Sleep this long before closing standard input after writing `input`
  /// (lets a keep-alive thread run before quit arrives).
  int hold_input_ms = 0;
  /// Written after the hold, before standard input is closed (lets a test
  /// give commands once the keep-alive thread has run).
  std::string later_input;
  /// Sleep this long after writing `later_input`, before closing.
  int hold_later_ms = 0;
  std::string program;  // default: TOVRA_BINARY (prefixed by $TOVRA_WRAPPER, e.g. valgrind)
};

ProcessResult RunProcess(const ProcessOptions& options);

/// Puts $TOVRA_EMULATOR (set by a cross build's tests, e.g. "qemu-mips -L
/// /usr/mips-linux-gnu") before argv when argv[0] is one of this build's
/// programs, so that the target's binaries run here under qemu-user.
void PrefixEmulator(std::vector<std::string>& argv);

/// The words of a command line held in an environment variable (none if unset).
std::vector<std::string> WordsOf(const char* variable);

/// A fresh temporary directory (removed by the destructor).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  /// Writes a file in the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

#endif
