#include "sim/SimOptions.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Socket.h"

namespace sim {

const char kUsage[] =
    "usage: tovra-sim [options]\n"
    "       tovra-sim --relay PRESETS [--hint TEXT] [--pace SECONDS] -- PROGRAM [ARGS...]\n"
    "\n"
    "Plays a whole provider on 127.0.0.1 for the tovra client.\n"
    "  --address A.B.C.D        listen there instead (a network namespace's own)\n"
    "  --family digital|toshiba|hp|none  server family (default digital)\n"
    "  --user NAME:PASSWORD     an account (repeat for more)\n"
    "  --hash clear|md5         Digital hash method in challenges (default md5)\n"
    "  --domain NAME            the client's default domain (default tovra.test)\n"
    "  --port SERVER=N          port of a server: dns, protocol, login, logout,\n"
    "                           status, udp (Toshiba logout and keep-alive),\n"
    "                           logintest; default: the system picks a free one\n"
    "  --ports-file FILE        write the chosen ports there as NAME_PORT=N lines\n"
    "  --ka-interval SECONDS    Digital Keep-Alive Request interval (default 3)\n"
    "  --refuse-password        take every password as wrong\n"
    "  --protocol-status CODE   status of the Protocol Response (default 0)\n"
    "  --login-status CODE      status of a granted login (default 0)\n"
    "  --logout-status CODE     status of a logout (default 0)\n"
    "  --silent SERVER          that server receives but never answers\n"
    "                           (dns, protocol, login, logout, status)\n"
    "  --ka-stop N              send the first session no more Keep-Alive\n"
    "                           Requests after N of them\n"
    "  --probe-down             the login-test host refuses probes while the\n"
    "                           first session lasts\n"
    "  --refuse-logins N        refuse the first N logins (Digital: with the\n"
    "                           --refuse-status CODE, default 500; Toshiba: by\n"
    "                           closing the connection unanswered)\n"
    "  --restart-down SECONDS   how long a restart keeps the servers down\n"
    "                           (default 1; fractions allowed)\n"
    "  --login-delay SECONDS    the Digital login server waits that long\n"
    "                           before it answers a Login Request\n"
    "                           (default 0; fractions allowed)\n"
    "  --logout-delay SECONDS   the same for the logout server and a Logout\n"
    "                           Request\n"
    "  --silent-name LABEL      the name server never answers a name whose\n"
    "                           first label is LABEL (dasstatus, logintest, ...)\n"
    "  --help                   this text\n"
    "  --version                the version of tovra-sim\n"
    "\n"
    "Signals: SIGUSR1 forgets every session (as a provider restart does);\n"
    "SIGHUP restarts the servers: sessions forgotten, every request dropped\n"
    "unanswered for the --restart-down time; SIGINT and SIGTERM stop.\n"
    "\n"
    "--relay runs PROGRAM in a pseudo-terminal, types the lines of the file\n"
    "PRESETS at its first prompts, prints TEXT, then relays this terminal (or\n"
    "a piped standard input, one line per prompt, SECONDS apart).\n";

namespace {

// The names --port accepts, which also become the keys of the ports map.
const char* const kServers[] = {"dns", "protocol", "login", "logout", "status", "udp", "logintest"};
// Shorter than kServers: --silent turns down udp and logintest.
const char* const kSilentServers[] = {"dns", "protocol", "login", "logout", "status"};

bool IsOneOf(const std::string& word, const char* const* list, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (word == list[i]) return true;
  }
  return false;
}

/// Whole decimal number within [low, high].
bool ParseNumber(const char* text, long low, long high, long* out) {
  // strtol would read empty text as 0 and leave end at the terminator, so it has to be refused
  // beforehand.
  if (text == nullptr || *text == '\0') return false;
  // strtol sets errno on overflow but never clears it, so an old error would make a good number
  // fail.
  errno = 0;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  // The end check refuses trailing text: "80x" stops at the x. Leading blanks and a sign still
  // pass, as strtol skips them. On failure *out keeps its old value.
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

/// Sets *error; false, for a return.
bool Fail(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

// Each option that takes a value: applies it, or says why it does not fit.
using ApplyValue = bool (*)(const std::string& option, const char* value, Options* out,
                            std::string* error);

// The match is exact, so "Digital" is refused. The words must stay in step with FamilyName, which
// turns a family back into text.
bool ApplyFamily(const std::string&, const char* value, Options* out, std::string* error) {
  std::string f = value;
  if (f == "digital") out->family = Family::kDigital;
  else if (f == "toshiba") out->family = Family::kToshiba;
  else if (f == "hp") out->family = Family::kHP;
  else if (f == "none") out->family = Family::kNone;
  else return Fail(error, "unknown family " + f + " (digital, toshiba, hp or none)");
  return true;
}

bool ApplyUser(const std::string&, const char* value, Options* out, std::string* error) {
  const char* colon = strchr(value, ':');
  // The first colon splits, so a password may contain more of them: "bob:a:b" is user bob with
  // password "a:b". "bob:" gives an empty password, while ":x" is refused for want of a name. If a
  // name is given twice, both accounts are kept and FindAccount returns the earlier one.
  if (colon == nullptr || colon == value) return Fail(error, "--user wants NAME:PASSWORD");
  out->accounts.push_back({std::string(value, colon), std::string(colon + 1)});
  return true;
}

bool ApplyHash(const std::string&, const char* value, Options* out, std::string* error) {
  std::string h = value;
  // The numbers that are stored are accepted as words too, so "--hash 1" means the same as "--hash
  // md5".
  if (h == "clear" || h == "0") out->hash_method = 0;
  else if (h == "md5" || h == "1") out->hash_method = 1;
  else return Fail(error, "--hash wants clear or md5");
  return true;
}

bool ApplyDomain(const std::string&, const char* value, Options* out, std::string*) {
  out->domain = value;
  return true;
}

bool ApplyPort(const std::string&, const char* value, Options* out, std::string* error) {
  const char* equals = strchr(value, '=');
  std::string server = equals ? std::string(value, equals) : std::string(value);
  long number = 0;
  // The null test must come first, because equals + 1 is evaluated only when there is an equals
  // sign. "dns=5300" passes all three tests; "dns=", "web=80" and "dns=70000" each fail one.
  if (equals == nullptr || !IsOneOf(server, kServers, sizeof kServers / sizeof *kServers) ||
      !ParseNumber(equals + 1, 0, 65535, &number)) {
    return Fail(error, std::string("--port wants SERVER=N, not ") + value);
  }
  // A later --port for the same server replaces the earlier number. The range check above makes
  // the cast lossless.
  out->ports[server] = static_cast<uint16_t>(number);
  return true;
}

bool ApplyPortsFile(const std::string&, const char* value, Options* out, std::string*) {
  out->ports_file = value;
  return true;
}

bool ApplyKeepAliveInterval(const std::string&, const char* value, Options* out,
                            std::string* error) {
  long number = 0;
  // Zero is refused, so the stored interval is at least one second.
  if (!ParseNumber(value, 1, 3600, &number)) {
    return Fail(error, "--ka-interval wants 1 to 3600 seconds");
  }
  out->ka_interval = static_cast<int>(number);
  return true;
}

/// --protocol-status, --login-status, --logout-status.
bool ApplyStatus(const std::string& option, const char* value, Options* out, std::string* error) {
  // Status codes travel as signed 16-bit numbers.
  long number = 0;
  if (!ParseNumber(value, -32768, 32767, &number)) {
    return Fail(error, option + " wants a number from -32768 to 32767");
  }
  // Anything but the first two names falls through to the logout status, so another option sent
  // here by the table needs its own case.
  int& target = option == "--protocol-status" ? out->protocol_status
                : option == "--login-status"  ? out->login_status
                                              : out->logout_status;
  target = static_cast<int>(number);
  return true;
}

/// --ka-stop, --refuse-logins.
bool ApplyCount(const std::string& option, const char* value, Options* out, std::string* error) {
  long number = 0;
  // The upper bound keeps the cast to int below from overflowing. For --refuse-logins, 0 refuses
  // nobody.
  if (!ParseNumber(value, 0, 1000000, &number)) {
    return Fail(error, option + " wants a count from 0 to 1000000");
  }
  (option == "--ka-stop" ? out->ka_stop : out->refuse_logins) = static_cast<int>(number);
  return true;
}

bool ApplyRefuseStatus(const std::string&, const char* value, Options* out, std::string* error) {
  long number = 0;
  if (!ParseNumber(value, 0, 65535, &number)) {
    return Fail(error, "--refuse-status wants a number from 0 to 65535");
  }
  out->refuse_status = static_cast<int>(number);
  return true;
}

/// --restart-down, --login-delay, --logout-delay: seconds with a fraction,
/// kept as ms.
bool ApplyDelay(const std::string& option, const char* value, Options* out, std::string* error) {
  char* end = nullptr;
  double seconds = strtod(value, &end);
  // Written as !(seconds >= 0) because strtod also accepts "nan", for which every comparison is
  // false; seconds < 0 would let it through. The upper limit stops "inf" and keeps the result
  // within 3600000 ms, which fits an int.
  if (end == value || *end != '\0' || !(seconds >= 0) || seconds > 3600) {
    return Fail(error, option + " wants 0 to 3600 seconds");
  }
  int& target = option == "--restart-down"  ? out->restart_down_ms
                : option == "--login-delay" ? out->login_delay_ms
                                            : out->logout_delay_ms;
  // The cast drops what is below a millisecond: 1.5 becomes 1500, and 0.0004 becomes 0, no delay.
  target = static_cast<int>(seconds * 1000);
  return true;
}

bool ApplySilent(const std::string&, const char* value, Options* out, std::string* error) {
  if (!IsOneOf(value, kSilentServers, sizeof kSilentServers / sizeof *kSilentServers)) {
    return Fail(error,
                std::string("--silent wants dns, protocol, login, logout or status, not ") + value);
  }
  // Adds to the set rather than replacing it, so repeated --silent options silence several
  // servers.
  out->silent.insert(value);
  return true;
}

bool ApplyAddress(const std::string&, const char* value, Options* out, std::string* error) {
  uint32_t address = 0;
  if (!platform::ParseIPv4(value, &address) || address == 0 || address == 0xFFFFFFFFu) {
    return Fail(error, std::string("--address wants an IPv4 address, not ") + value);
  }
  out->address = address;
  return true;
}

bool ApplySilentName(const std::string&, const char* value, Options* out, std::string*) {
  std::string label = value;
  // Labels are stored in lower case, so "LoginTest" is kept as "logintest" and a lookup must use
  // lower case too. The cast to unsigned char is needed because tolower is undefined for negative
  // char values.
  for (char& c : label) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  out->silent_names.insert(label);
  return true;
}

// Pairs an option's name with the function that applies its value. The function gets the name as
// well, so that one function can serve several options.
struct ValuedOption {
  const char* name;
  ApplyValue apply;
};

const ValuedOption kValuedOptions[] = {
    {"--address", ApplyAddress},
    {"--domain", ApplyDomain},
    {"--family", ApplyFamily},
    {"--hash", ApplyHash},
    {"--ka-interval", ApplyKeepAliveInterval},
    {"--ka-stop", ApplyCount},
    {"--login-delay", ApplyDelay},
    {"--login-status", ApplyStatus},
    {"--logout-delay", ApplyDelay},
    {"--logout-status", ApplyStatus},
    {"--port", ApplyPort},
    {"--ports-file", ApplyPortsFile},
    {"--protocol-status", ApplyStatus},
    {"--refuse-logins", ApplyCount},
    {"--refuse-status", ApplyRefuseStatus},
    {"--restart-down", ApplyDelay},
    {"--silent", ApplySilent},
    {"--silent-name", ApplySilentName},
    {"--user", ApplyUser},
};

// Compares whole names, so "--port" never matches "--ports-file" and the table's order does not
// matter. The pointer leads into the static table and stays valid.
const ValuedOption* FindValuedOption(const std::string& option) {
  for (const ValuedOption& valued : kValuedOptions) {
    if (option == valued.name) return &valued;
  }
  return nullptr;
}

}  // namespace

const char* FamilyName(Family family) {
  switch (family) {
    case Family::kDigital: return "digital";
    case Family::kToshiba: return "toshiba";
    case Family::kHP: return "hp";
    case Family::kNone: return "none";
  }
  // Reached only by a value outside the listed families. Without a default case, a compiler can
  // warn when a new family is left out of the switch.
  return "?";
}

int ParseOptions(int argc, char** argv, Options* out, std::string* error) {
  for (int i = 0; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--help" || option == "-h") return 1;
    if (option == "--version" || option == "-V") return 2;
    if (option == "--refuse-password") {
      out->refuse_password = true;
      continue;
    }
    if (option == "--probe-down") {
      out->probe_down = true;
      continue;
    }
    if (option.rfind('-', 0) != 0) {
      *error = "unknown argument " + option;
      return -1;
    }
    // A name we do not know is named as such, not as one missing its value.
    const ValuedOption* valued = FindValuedOption(option);
    if (valued == nullptr) {
      *error = "unknown option " + option;
      return -1;
    }
    if (i + 1 >= argc) {
      *error = option + " needs a value";
      return -1;
    }
    if (!valued->apply(option, argv[++i], out, error)) return -1;
  }
  return 0;
}

}  // namespace sim
