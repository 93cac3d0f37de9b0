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

#include "common/OfflineHours.h"
#include "methods/Families.h"
#include "platform/Files.h"
#include "platform/Socket.h"
#include "util/Assignment.h"
#include "util/HostName.h"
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

enum class KeyKind {
  kSeconds,
  kPath,
  kProgram,
  kSocket,
  kFamily,
  kDomain,
  kNameServer,
  kOfflineHours,
  kDevice,
};

struct ServiceKey {
  const char* name;
  KeyKind kind;
  std::string ServiceSettings::*text;
  double ServiceSettings::*seconds;
};

// The service's own keys, the one list of them: a new key is a row here and
// a field of ServiceSettings. The did-you-mean hints read it too.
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
    {"Domain", KeyKind::kDomain, &ServiceSettings::domain, nullptr},
    {"NameServer", KeyKind::kNameServer, &ServiceSettings::name_server, nullptr},
    {"StopTimeout", KeyKind::kSeconds, nullptr, &ServiceSettings::stop_timeout},
    {"OfflineHours", KeyKind::kOfflineHours, &ServiceSettings::offline_hours, nullptr},
    {"Device", KeyKind::kDevice, &ServiceSettings::device, nullptr},
};

// The store variables the methods and the shell know by name: a name that
// differs from one of these only in letter case is a typo, not a new
// variable, and one not here at all draws a warning unless set on purpose.
const char* const kKnownVariables[] = {
    "ClientVersion",     "HashMethod",      "KAThread",         "KeepAliveAddress",
    "KeepAliveInterval", "KeepAliveName",   "KeepAlivePort",    "LastStatus",
    "LocalAddress",      "LocalPort",       "LoginAddress",     "LoginName",
    "LoginPort",         "LogoutAddress",   "LogoutName",       "LogoutPort",
    "LogoutTimeout",     "Nonce",           "OSName",           "OSVersion",
    "Password",          "ProtocolAddress", "ProtocolName",     "ProtocolNum",
    "ProtocolPort",      "Sequence",        "ServerTimeout",    "StatusAddress",
    "StatusName",        "StatusPort",      "TestLocalAddress", "TestLocalPort",
    "TestLoginAddress",  "TestLoginName",   "TestLoginPort",    "TestName",
    "Username",
};

/// The variables the program reads as numbers; ports are 16 bits on the wire.
struct NumericVariable {
  const char* name;
  bool port;
};
const NumericVariable kNumeric[] = {
    {"ProtocolPort", true},   {"LoginPort", true},      {"LogoutPort", true},
    {"StatusPort", true},     {"TestLoginPort", true},  {"KeepAlivePort", true},
    {"LocalPort", true},      {"TestLocalPort", true},  {"KeepAliveInterval", false},
    {"ServerTimeout", false}, {"LogoutTimeout", false}, {"ProtocolNum", false},
    {"ClientVersion", false}, {"KAThread", false},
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

/// "A.B.C.D" or "A.B.C.D:PORT" (1 to 65535) into address and port.
bool ParseNameServer(const std::string& text, uint32_t* address, uint16_t* port) {
  size_t colon = text.find(':');
  std::string host = text.substr(0, colon);
  *port = 53;
  if (colon != std::string::npos) {
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return false;
    long value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
  }
  return platform::ParseIPv4(host.c_str(), address) && *address != 0xFFFFFFFFu;
}

/// A network device's name as the kernel takes one: 1 to 15 bytes, not "."
/// or "..", printable ASCII without '/', ':' or blanks.
bool IsDeviceName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7F || c == '/' || c == ':') return false;
  }
  return true;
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
      if (const Family* family = FindFamily(value)) {
        // As detection names it.
        settings->*key.text = family->name;
        return "";
      }
      return Concat({key.name, " wants ", FamilyNamesInWords(), ", not '", value, "'"});
    case KeyKind::kDomain:
      // Queries are sent for names under it: only a host name may go out.
      if (value.empty() || !IsValidHostName(value.c_str())) {
        return Concat(
            {key.name, " wants a domain name such as provider.example, not '", value, "'"});
      }
      settings->*key.text = value;
      return "";
    case KeyKind::kNameServer:
      if (!ParseNameServer(value, &settings->name_server_address, &settings->name_server_port)) {
        return Concat({key.name, " wants an IPv4 address, optionally with :PORT (such as ",
                       "192.0.2.53 or 192.0.2.53:5353), not '", value, "'"});
      }
      settings->*key.text = value;
      return "";
    case KeyKind::kOfflineHours: {
      std::string why;
      if (!ParseOfflineHours(value, &settings->offline_ranges, &why)) {
        return Concat({key.name, ": ", why});
      }
      settings->*key.text = value;
      return "";
    }
    case KeyKind::kDevice:
      if (!IsDeviceName(value)) {
        return Concat({key.name, " wants a network device's name of 1 to 15 characters ",
                       "without '/', ':' or blanks (such as eth1), not '", value, "'"});
      }
      settings->*key.text = value;
      return "";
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

/// The resolver's two keys come as a pair; "" when they do.
std::string CheckResolverKeys(const Config& config) {
  const ConfigEntry* domain = config.FindServiceKey("Domain");
  const ConfigEntry* server = config.FindServiceKey("NameServer");
  if ((domain == nullptr) == (server == nullptr)) return "";
  const ConfigEntry* set = domain != nullptr ? domain : server;
  const char* missing = domain != nullptr ? "NameServer" : "Domain";
  return Concat({config.path, ":", std::to_string(set->line), ": ", set->name, " is set but ",
                 missing, " is not: set both (the resolver's domain and name server), or ",
                 "neither to read resolv2\n"});
}

bool IsKnownVariable(const char* name) {
  for (const char* known : kKnownVariables) {
    if (strcmp(known, name) == 0) return true;
  }
  return false;
}

}  // namespace

bool IsKnownName(const char* name) { return FindKey(name) != nullptr || IsKnownVariable(name); }

const char* SuggestName(const char* name) {
  const size_t length = strlen(name);
  // A short name is near everything: one slip only.
  const size_t most = length <= 4 ? 1 : 2;
  const char* best = nullptr;
  size_t best_distance = most + 1;
  auto consider = [&](const char* known) {
    size_t d = EditDistance(name, known);
    if (d < best_distance) {
      best = known;
      best_distance = d;
    }
  };
  for (const ServiceKey& key : kServiceKeys) consider(key.name);
  for (const char* known : kKnownVariables) consider(known);
  return best;
}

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
      return std::string("is read as a port number (0 to 65535), and \"") + value + "\" is not one";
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

bool ServiceKeyDefault(const char* name, std::string* out) {
  const ServiceKey* key = name != nullptr ? FindKey(name) : nullptr;
  if (key == nullptr) return false;
  const ServiceSettings defaults;
  if (key->seconds == nullptr) {
    *out = defaults.*key->text;
    return true;
  }
  double seconds = defaults.*key->seconds;
  char text[32] = "";
  if (seconds >= 0) snprintf(text, sizeof text, "%g", seconds);
  *out = text;
  return true;
}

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
    // "set Name = value": a new store variable on purpose, as the shell's set.
    bool on_purpose = body.size() > 4 && body.compare(0, 3, "set") == 0 && IsBlank(body[3]);
    if (on_purpose) body.erase(0, static_cast<size_t>(SkipBlanks(body.c_str() + 3) - body.c_str()));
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
    const ServiceKey* key = FindKey(name);
    if (key != nullptr && on_purpose) {
      fault(number, Concat({"set is for store variables; ", name,
                            " is the service's own key: write it without set"}));
      continue;
    }
    if (key == nullptr && !on_purpose && !IsKnownVariable(name)) {
      const char* near = SuggestName(name);
      std::string where = Concat({path, ":", std::to_string(number), ": "});
      parsed.warnings.push_back(
          near != nullptr
              ? Concat({where, name, " is not a setting tovra knows; did you mean ", near, "?"})
              : Concat({where, name, " is not a setting tovra knows; it is stored as a new ",
                        "variable (write set ", name, " = ... to mean that)"}));
    }
    if (key != nullptr) {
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
  if (faults.empty()) faults = CheckResolverKeys(parsed);
  if (!faults.empty()) {
    faults.pop_back();  // no newline after the last fault
    *error = faults;
    return false;
  }
  *out = std::move(parsed);
  return true;
}

namespace {

/// Reads and parses the config open as fd, and closes it.
bool ReadConfigFrom(int fd, const char* path, Config* out, std::string* error, bool skip_password) {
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

}  // namespace

bool ReadConfigFile(const char* path, Config* out, std::string* error, bool skip_password) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = Concat({path, ": ", strerror(errno)});
    return false;
  }
  return ReadConfigFrom(fd, path, out, error, skip_password);
}

bool ReadTrustedConfigFile(const char* path, Config* out, std::string* error) {
  int fd = platform::OpenTrustedFile(path, error);
  if (fd < 0) return false;
  return ReadConfigFrom(fd, path, out, error, false);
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
