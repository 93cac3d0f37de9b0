// The config reader: "Name = value" lines for the store and the service.
#include "common/Config.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/Assignment.h"
#include "util/Text.h"

namespace common {
namespace {

// A config file is a few dozen lines; anything this large is not one.
constexpr size_t kMaxFileSize = 1 << 20;
// Longer lines are taken as a fault rather than stored half.
constexpr size_t kMaxLineLength = 4096;
// The longest time a key takes (about 115 days): beyond it the milliseconds
// of a timer no longer mean anything to anybody.
constexpr double kMaxSeconds = 1e7;

/// Seconds as the faults say them ("1 s", "0.5 s").
std::string SecondsText(double seconds) {
  char text[32];
  snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

enum class KeyKind { kSeconds, kPath, kProgram, kSocket, kFamily };

struct ServiceKey {
  const char* name;
  KeyKind kind;
  std::string ServiceSettings::*text;
  double ServiceSettings::*seconds;
};

const ServiceKey kServiceKeys[] = {
    {"PasswordFile", KeyKind::kPath, &ServiceSettings::password_file, nullptr},
    {"SessionTimeout", KeyKind::kSeconds, nullptr, &ServiceSettings::session_timeout},
    {"ProbeInterval", KeyKind::kSeconds, nullptr, &ServiceSettings::probe_interval},
    {"RetryMin", KeyKind::kSeconds, nullptr, &ServiceSettings::retry_min},
    {"RetryMax", KeyKind::kSeconds, nullptr, &ServiceSettings::retry_max},
    {"HoldOff", KeyKind::kSeconds, nullptr, &ServiceSettings::hold_off},
    {"DebugLog", KeyKind::kPath, &ServiceSettings::debug_log, nullptr},
    {"OnUp", KeyKind::kProgram, &ServiceSettings::on_up, nullptr},
    {"OnDown", KeyKind::kProgram, &ServiceSettings::on_down, nullptr},
    {"DnsTimeout", KeyKind::kSeconds, nullptr, &ServiceSettings::dns_timeout},
    {"ControlSocket", KeyKind::kSocket, &ServiceSettings::control_socket, nullptr},
    {"HookTimeout", KeyKind::kSeconds, nullptr, &ServiceSettings::hook_timeout},
    {"Family", KeyKind::kFamily, &ServiceSettings::family, nullptr},
};

// The families a user may choose, as detection names them.
const char* const kFamilies[] = {"Digital", "Toshiba", "HP"};

// The store variables the methods and the shell know by name: a name that
// differs from one of these only in letter case is a typo, not a new variable.
const char* const kKnownVariables[] = {
    "ClientVersion",    "HashMethod",      "KAThread",         "KeepAliveAddress",
    "KeepAliveInterval", "KeepAliveName",  "KeepAlivePort",    "LastStatus",
    "LocalAddress",     "LocalPort",       "LoginAddress",     "LoginName",
    "LoginPort",        "LogoutAddress",   "LogoutName",       "LogoutPort",
    "LogoutTimeout",    "Nonce",           "OSName",           "OSVersion",
    "Password",         "ProtocolAddress", "ProtocolName",     "ProtocolNum",
    "ProtocolPort",     "Sequence",        "ServerTimeout",    "StatusAddress",
    "StatusName",       "StatusPort",      "TestLocalAddress", "TestLocalPort",
    "TestLoginAddress", "TestLoginName",   "TestLoginPort",    "TestName",
    "Username",
};

/// The variables the program reads as numbers; ports are 16 bits on the wire.
struct NumericVariable {
  const char* name;
  bool port;
};
const NumericVariable kNumeric[] = {
    {"ProtocolPort", true},       {"LoginPort", true},        {"LogoutPort", true},
    {"StatusPort", true},         {"TestLoginPort", true},    {"KeepAlivePort", true},
    {"LocalPort", true},          {"TestLocalPort", true},    {"KeepAliveInterval", false},
    {"ServerTimeout", false},     {"LogoutTimeout", false},   {"ProtocolNum", false},
    {"ClientVersion", false},     {"KAThread", false},
};

/// Whether text is a whole decimal integer (blanks around it allowed); its
/// value, saturated, in *value.
bool ReadsAsNumber(const char* text, long long* value) {
  while (*text == ' ' || *text == '\t') ++text;
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  long long n = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    if (n < 1000000000000LL) n = n * 10 + (*p - '0');
  }
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '\0') return false;
  *value = *text == '-' ? -n : n;
  return true;
}

const ServiceKey* FindKey(const char* name) {
  for (const ServiceKey& key : kServiceKeys) {
    if (strcmp(key.name, name) == 0) return &key;
  }
  return nullptr;
}

/// The known name that name matches only when letter case is ignored.
const char* CaseTwin(const char* name) {
  for (const ServiceKey& key : kServiceKeys) {
    if (strcasecmp(key.name, name) == 0 && strcmp(key.name, name) != 0) return key.name;
  }
  for (const char* known : kKnownVariables) {
    if (strcasecmp(known, name) == 0 && strcmp(known, name) != 0) return known;
  }
  return nullptr;
}

/// Plain decimal seconds: digits with at most one point, no sign, exponent
/// or hexadecimal form.
bool ParseSeconds(const char* text, double* out) {
  bool digit = false, point = false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') digit = true;
    else if (*p == '.' && !point) point = true;
    else return false;
  }
  if (!digit) return false;
  double v = strtod(text, nullptr);
  if (!std::isfinite(v) || v > kMaxSeconds) return false;
  *out = v;
  return true;
}

/// Checks one service key's value and stores it in settings: "" when good,
/// else what is wrong.
std::string TakeServiceKey(const ServiceKey& key, const std::string& value,
                           ServiceSettings* settings) {
  switch (key.kind) {
    case KeyKind::kSeconds: {
      double seconds = 0;
      if (!ParseSeconds(value.c_str(), &seconds)) {
        return Concat({key.name, " wants seconds (such as 30 or 1.5), not '", value, "'"});
      }
      settings->*key.seconds = seconds;
      return "";
    }
    case KeyKind::kProgram:
      // Run without a search path or a shell: the file itself is named.
      if (value.empty() || value[0] != '/') {
        return std::string(key.name) + " wants an absolute path to a program";
      }
      settings->*key.text = value;
      return "";
    case KeyKind::kPath:
      if (value.empty()) return std::string(key.name) + " wants a path";
      settings->*key.text = value;
      return "";
    case KeyKind::kSocket:
      // A relative socket path would depend on the folder the service starts in.
      if (value != "none" && (value.empty() || value[0] != '/')) {
        return std::string(key.name) + " wants an absolute path or none";
      }
      settings->*key.text = value;
      return "";
    case KeyKind::kFamily:
      for (const char* family : kFamilies) {
        if (strcasecmp(family, value.c_str()) == 0) {
          settings->*key.text = family;
          return "";
        }
      }
      return Concat({key.name, " wants Digital, Toshiba or HP, not '", value, "'"});
  }
  return "unknown key kind";
}

/// A control character in the text, tab aside; it makes a line unreadable.
bool HasControl(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

/// The pacing floors, checked after every line is read: one "PATH:LINE:
/// what" line per key whose value would let the service hammer the
/// provider (faster logins or probes than it can tell from an attack).
std::string CheckPacing(const Config& config) {
  const ServiceSettings& s = config.settings;
  std::string faults;
  auto fault = [&](const char* key, const std::string& why) {
    const ConfigEntry* entry = config.FindServiceKey(key);
    std::string at = entry != nullptr ? ":" + std::to_string(entry->line) : "";
    std::string value = entry != nullptr ? entry->value + " s" : "the default";
    faults += Concat({config.path, at, ": ", key, " is ", value, ", ", why, "\n"});
  };
  const std::string floor = "below the floor of " + SecondsText(kMinPacingSeconds);
  if (s.hold_off < kMinPacingSeconds) fault("HoldOff", floor);
  if (s.retry_min < kMinPacingSeconds) fault("RetryMin", floor);
  if (s.probe_interval != 0 && s.probe_interval < kMinPacingSeconds) {
    fault("ProbeInterval", floor + " (0 turns the probe off)");
  }
  // Not set (negative) is derived from the keep-alive interval later.
  if (s.session_timeout >= 0 && s.session_timeout < kMinPacingSeconds) {
    fault("SessionTimeout", floor);
  }
  if (s.retry_max < s.retry_min && s.retry_min >= kMinPacingSeconds) {
    // Blame the line that is there: RetryMax may be the default.
    if (config.FindServiceKey("RetryMax") != nullptr) {
      fault("RetryMax", "below RetryMin (" + SecondsText(s.retry_min) + ")");
    } else {
      fault("RetryMin", "above RetryMax (" + SecondsText(s.retry_max) + ", the default)");
    }
  }
  return faults;
}

}  // namespace

const ConfigEntry* Config::FindServiceKey(const char* name) const {
  const ConfigEntry* found = nullptr;
  for (const ConfigEntry& entry : service_keys) {
    if (entry.name == name) found = &entry;
  }
  return found;
}

std::string NumericDoubt(const char* name, const char* value) {
  for (const NumericVariable& numeric : kNumeric) {
    if (strcmp(numeric.name, name) != 0) continue;
    long long n = 0;
    if (!ReadsAsNumber(value, &n))
      return std::string("is read as a number, and \"") + value + "\" is not one";
    if (numeric.port && (n < 0 || n > 65535))
      return std::string("is read as a port number (0 to 65535), and \"") + value +
             "\" is not one";
  }
  return std::string();
}

std::string NumericDoubts(const Config& config) {
  std::string lines;
  for (const ConfigEntry& entry : config.variables) {
    std::string doubt = NumericDoubt(entry.name.c_str(), entry.value.c_str());
    if (doubt.empty()) continue;
    if (!lines.empty()) lines += "\n";
    lines += config.path + ":" + std::to_string(entry.line) + ": " + entry.name + " " + doubt;
  }
  return lines;
}

bool IsServiceKey(const char* name) { return name != nullptr && FindKey(name) != nullptr; }

bool ParseConfig(const char* path, const std::string& text, Config* out, std::string* error,
                 bool skip_password) {
  Config parsed;
  parsed.path = path;
  std::string faults;
  auto fault = [&](int line, const std::string& what) {
    faults += Concat({path, ":", std::to_string(line), ": ", what, "\n"});
  };
  size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLineLength) {
      fault(number, Concat({"line longer than ", std::to_string(kMaxLineLength), " characters"}));
      continue;
    }
    if (HasControl(line)) {
      fault(number, "control character in the line");
      continue;
    }
    while (!line.empty() && IsBlank(line.back())) line.pop_back();
    size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    if (first == line.size() || line[first] == '#') continue;

    std::string body = line.substr(first);
    char* name = nullptr;
    char* value = nullptr;
    if (!SplitAssignment(&body[0], &name, &value)) {
      fault(number, "expected Name = value");
      continue;
    }
    if (*name == '\0') {
      fault(number, "a name is missing before '='");
      continue;
    }
    if (strpbrk(name, " \t") != nullptr) {
      fault(number, Concat({"a name has no blanks: '", name, "'"}));
      continue;
    }
    if (strcmp(name, "Password") == 0 && skip_password) {
      parsed.password_lines.push_back(number);
      continue;
    }
    if (strcmp(name, "Password") == 0) {
      // A config file is no place for the password in clear: it is often
      // readable by all, and ends up in backups and bug reports.
      fault(number, "Password is not taken from a config file; use PasswordFile = PATH");
      continue;
    }
    if (const char* twin = CaseTwin(name)) {
      fault(number, Concat({"unknown name '", name, "'; did you mean '", twin, "'?"}));
      continue;
    }
    ConfigEntry entry{name, value, number};
    if (const ServiceKey* key = FindKey(name)) {
      std::string why = TakeServiceKey(*key, entry.value, &parsed.settings);
      if (!why.empty()) {
        fault(number, why);
        continue;
      }
      parsed.service_keys.push_back(entry);
    } else {
      parsed.variables.push_back(entry);
    }
  }
  if (faults.empty()) faults = CheckPacing(parsed);
  if (!faults.empty()) {
    faults.pop_back();  // no newline after the last fault
    *error = faults;
    return false;
  }
  *out = std::move(parsed);
  return true;
}

bool ReadConfigFile(const char* path, Config* out, std::string* error, bool skip_password) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = Concat({path, ": ", strerror(errno)});
    return false;
  }
  struct stat st {};
  // A FIFO or a device would block or never end; only a regular file is a config.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = std::string(path) + ": not a regular file";
    return false;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Concat({path, ": ", strerror(errno)});
      close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxFileSize) {
      close(fd);
      *error = Concat({path, ": larger than ", std::to_string(kMaxFileSize), " bytes"});
      return false;
    }
  }
  close(fd);
  if (text.find('\0') != std::string::npos) {
    *error = std::string(path) + ": holds a NUL byte; not a text file";
    return false;
  }
  return ParseConfig(path, text, out, error, skip_password);
}

int ApplyConfig(const Config& config, BLDataSeg* store, std::string* error) {
  int refused = 0;
  for (const ConfigEntry& entry : config.variables) {
    if (store->Set(entry.name.c_str(), BLData(entry.value.c_str(), BLData::kString)) == 0) {
      continue;
    }
    ++refused;
    if (!error->empty()) *error += "\n";
    *error += Concat({config.path, ":", std::to_string(entry.line), ": ", entry.name,
                      " is read-only and was left as it is"});
  }
  return refused;
}

}  // namespace common
