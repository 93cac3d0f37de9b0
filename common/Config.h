#ifndef TOVRA_COMMON_CONFIG_H
#define TOVRA_COMMON_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "bl/BLDataSeg.h"
#include "common/OfflineHours.h"

namespace common {

/// One "Name = value" line of a config file.
struct ConfigEntry {
  std::string name;
  std::string value;
  int line = 0;
};

/// The shortest HoldOff, RetryMin, SessionTimeout and ProbeInterval (other
/// than 0) a config may set, and the shortest time between two login
/// attempts whatever the config: anything faster hammers the provider.
constexpr double kMinPacingSeconds = 1;

/// The settings of the service keys, typed. Times are seconds and may have
/// a fraction (HoldOff = 1.5); the pacing keys are at least kMinPacingSeconds.
struct ServiceSettings {
  std::string password_file;
  /// Negative: not set, derived from KeepAliveInterval.
  double session_timeout = -1;
  /// 0 turns the login probe off.
  double probe_interval = 60;
  double retry_min = 5;
  double retry_max = 300;
  double hold_off = 10;
  std::string debug_log;
  std::string on_up;
  std::string on_down;
  /// Negative: the resolver's own default.
  double dns_timeout = -1;
  /// Where the control socket listens: "" the default place, "none" off.
  std::string control_socket;
  /// A hook still running after this long is killed.
  double hook_timeout = 30;
  /// The family the user chose ("Digital", "Toshiba", "HP"): detection asks
  /// only its test name and makes no wildcard check. "": detect.
  std::string family;
  /// The resolver's default domain and name server (Domain, NameServer),
  /// both or neither: when set, resolv2 is not read.
  std::string domain;
  std::string name_server;
  uint32_t name_server_address = 0xFFFFFFFFu;  // network byte order
  uint16_t name_server_port = 53;
  /// A stop ends the process within this long, the logout and the OnDown
  /// hook included.
  double stop_timeout = 20;
  /// The ranges of local time in which the service stays logged off
  /// (OfflineHours as written, and read).
  std::string offline_hours;
  std::vector<OfflineRange> offline_ranges;
};

/// What a config file says: the store variables in file order, and the
/// service's own keys, which never reach the store.
struct Config {
  std::string path;
  std::vector<ConfigEntry> variables;
  std::vector<ConfigEntry> service_keys;
  ServiceSettings settings;
  /// Lines that named Password, when the caller asked to skip them.
  std::vector<int> password_lines;
  /// "PATH:LINE: what" for each line taken but probably not meant (a name
  /// tovra does not know); the front ends show them as warnings.
  std::vector<std::string> warnings;

  /// The service key line of that exact name, the last one when repeated.
  const ConfigEntry* FindServiceKey(const char* name) const;
};

/// Whether name is one of the service's own keys (exact letter case).
bool IsServiceKey(const char* name);

/// A service key's default as a config line would write it ("30", "0.5"),
/// or "" when it has none of its own (a path, a program, or a time derived
/// from another setting). False when name is no service key.
bool ServiceKeyDefault(const char* name, std::string* out);

/// Whether name is a key the service reads or a store variable the client
/// uses (exact letter case): other names draw a warning unless set on purpose.
bool IsKnownName(const char* name);

/// The known name nearest to name (a slip of a letter or two), or nullptr.
const char* SuggestName(const char* name);

/// Parses config text. Store variables keep the shell set's typing: the text
/// after "=" (leading blanks dropped) is stored as a text value. A name
/// nobody knows is stored too, with a warning in warnings; "set Name = value"
/// stores a new variable on purpose, without one. Every fault
/// is one "PATH:LINE: what" line in *error; false when there is any, and
/// then *out is unchanged. A Password line is a fault, unless skip_password
/// (the shell, which says so itself): then its line goes to password_lines.
bool ParseConfig(const char* path, const std::string& text, Config* out, std::string* error,
                 bool skip_password = false);

/// Reads and parses the file at path ("PATH: reason" when it cannot be read).
bool ReadConfigFile(const char* path, Config* out, std::string* error, bool skip_password = false);

/// ReadConfigFile for a program that acts on the config with its own
/// rights (the service, the one-shot steps, --check-config): the file is
/// opened by platform::OpenTrustedFile, so one that another user may
/// change, or reaches through a link of theirs, is refused with the fix.
bool ReadTrustedConfigFile(const char* path, Config* out, std::string* error);

/// Why value does not fit name when the methods read name as a number
/// (e.g. "is read as a number, and \"x\" is not one"); empty when it fits.
std::string NumericDoubt(const char* name, const char* value);

/// One "PATH:LINE: NAME why" line per store variable whose value does not
/// read as the number the methods take it for; "" when every value fits.
std::string NumericDoubts(const Config& config);

/// Puts the variables into the store as set would, in file order. Lines
/// naming a read-only variable are skipped and each reported in *error.
/// The number of those lines (0 when all were applied).
int ApplyConfig(const Config& config, BLDataSeg* store, std::string* error);

}  // namespace common

#endif
