#ifndef TOVRA_TESTS_SERVICERUN_H
#define TOVRA_TESTS_SERVICERUN_H

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/SimProcess.h"

/// The password of the service tests' account "bob".
constexpr const char* kPassword = "pw-Secret9";

/// A wait, scaled for a wrapped binary (valgrind).
int WaitMs(int ms);

/// text as hexadecimal digits, upper or lower case.
std::string Hex(const std::string& text, bool upper);

/// The password, as text or as hexadecimal, appears nowhere in text.
void ExpectNoPassword(const std::string& where, const std::string& text);

/// A service run: its folder (config, password file, control socket), and the
/// process.
class ServiceRun {
 public:
  enum Family { kDigital, kToshiba };

  /// The config lines that point the service at sim, then extra lines.
  std::string ConfigText(const SimProcess& sim, Family family, const std::string& extra) const;

  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  std::string WritePassword(mode_t mode = 0600) const;

  /// Starts tovra --service with the config text (plus PasswordFile unless
  /// the text names one or with_password_file is off). The run's folder is
  /// its RUNTIME_DIRECTORY, so its control socket is ControlSocket().
  void Start(const SimProcess& sim, const std::string& config, bool with_password_file = true,
             const std::map<std::string, std::string>& env = {},
             const std::vector<std::string>& args = {});

  /// Words put before the service's command at the next Start (nsenter
  /// into a network namespace, say).
  void RunWithin(const std::vector<std::string>& within) { within_ = within; }

  ChildProcess& process() { return *process_; }
  const std::string& config_path() const { return config_; }
  /// Where the service listens for control requests unless the config says otherwise.
  std::string ControlSocket() const { return Path("tovra.sock"); }
  bool WaitLog(const std::string& text, int count = 1, int ms = 15000);
  std::string log() const { return process_->Errors(); }
  /// SIGTERM, then the exit status.
  int Stop();
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string config_;
  std::vector<std::string> within_;
  std::unique_ptr<ChildProcess> process_;
};

#endif
