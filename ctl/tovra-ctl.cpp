// tovra-ctl: asks a running tovra service how it is, or tells it to log in,
// log out, re-read its config or stop, over its control socket; waits for
// its session or follows it.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/Config.h"
#include "common/ControlProtocol.h"
#include "common/Json.h"
#include "common/JsonReader.h"
#include "platform/Clock.h"
#include "ctl/CtlMain.h"
#include "platform/Clock.h"
#include "util/Text.h"

#ifndef TOVRA_VERSION
#define TOVRA_VERSION "unknown"
#endif

namespace {

// Exit statuses, the contract scripts rely on.
constexpr int kDone = 0;         // carried out; status: logged in
constexpr int kNotLoggedIn = 1;  // status: logged out or retrying; logout not confirmed
constexpr int kUsage = 2;
constexpr int kNoService = 3;
constexpr int kRefused = 4;
constexpr int kNoReply = 5;  // the service took the request twice and closed without a reply

// The config the service reads when none is named.
constexpr const char* kServiceConfig = "/etc/tovra/tovra.conf";

// A logout or stop waits for the provider's logout, which ServerTimeout
// bounds (30 s by default), after a name look-up.
constexpr int kDefaultTimeoutSeconds = 60;

void Usage(FILE* out) {
  fprintf(out,
          "Usage: tovra-ctl [-i NAME | --socket PATH | --config FILE] [--json] [--timeout S]\n"
          "                 COMMAND\n"
          "Asks the running tovra service (tovra --service) over its control socket.\n"
          "\n"
          "Commands:\n"
          "  status   how the session is (exit 0 logged in, 1 logged out or retrying)\n"
          "  login    log in now, as soon as HoldOff allows\n"
          "  logout   log off and stay logged out until login\n"
          "  reload   re-read the config file (exit 4 when it has faults: old settings kept)\n"
          "  stop     log off and end the service\n"
          "  wait     wait until the service is logged in (exit 0; 1 when --timeout ran\n"
          "           out, the state on stderr)\n"
          "  watch    one line per change of state until the service stops: the state\n"
          "           (logged-in, dropped, retrying, logged-out, offline, stopped), then details\n"
          "\n"
          "Options:\n"
          "  -i, --instance NAME   the service tovra@NAME (/etc/tovra/NAME.conf), or the\n"
          "                        OpenWrt account NAME (/var/run/tovra/NAME.sock)\n"
          "  -s, --socket PATH     the control socket (default: as the service chooses it)\n"
          "  -c, --config FILE     take the socket from ControlSocket in the service's config\n"
          "                        (default: /etc/tovra/tovra.conf when it is readable)\n"
          "  -j, --json            print the service's JSON reply as it is (watch: one\n"
          "                        status document per change)\n"
          "  -t, --timeout SECONDS how long to wait for the reply, or for wait's login\n"
          "                        (default %d)\n"
          "  -h, --help            this text\n"
          "  -V, --version         the version\n"
          "\n"
          "Exit status: 0 done (status: logged in), 1 logged out or retrying (logout: the\n"
          "provider did not confirm; wait: not logged in in time), 2 usage error, 3 no\n"
          "service answers, 4 refused by the service, 5 the service closed the connection\n"
          "without a reply (twice).\n",
          kDefaultTimeoutSeconds);
}

int UsageError(const char* message) {
  fprintf(stderr, "tovra-ctl: %s\nTry 'tovra-ctl --help' for more information.\n", message);
  return kUsage;
}

/// A usage error about one argument, shown with outside bytes escaped.
int UsageError(const char* what, const char* argument) {
  return UsageError(Concat({what, " '", EscapeBytes(argument, kArgumentEscape), "'"}).c_str());
}

/// Writes text from the service with every control code escaped, so that
/// it cannot steer the terminal. Strings from the reader are valid UTF-8.
void PrintSafe(FILE* out, const std::string& text) {
  fputs(EscapeBytes(text, EscapeRule().Backslashed("").Hex("\\").KeepUtf8()).c_str(), out);
}

const std::string* Text(const JsonValue& doc, const char* key) {
  const JsonValue* v = doc.Get(key);
  return v != nullptr && v->kind == JsonValue::kString ? &v->text : nullptr;
}

bool Number(const JsonValue& doc, const char* key, long long* out) {
  const JsonValue* v = doc.Get(key);
  if (v == nullptr || !v->IsInteger()) return false;
  *out = v->Integer();
  return true;
}

/// "1 h 2 min 5 s" and the like.
std::string Duration(long long seconds) {
  if (seconds < 0) seconds = 0;
  std::string out;
  long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) out += std::to_string(h) + " h ";
  if (h > 0 || m > 0) out += std::to_string(m) + " min ";
  return out + std::to_string(s) + " s";
}

void Field(const char* name, const std::string& value) {
  printf("%-12s ", name);
  PrintSafe(stdout, value);
  printf("\n");
}

/// "offline until 06:00" when the service keeps to its OfflineHours, else "".
std::string OfflineWords(const JsonValue& doc) {
  const JsonValue* offline = doc.Get("offline");
  if (offline == nullptr || offline->kind != JsonValue::kBool || !offline->boolean) return "";
  const std::string* until = Text(doc, "offline_until");
  return until != nullptr ? "offline until " + *until : "offline all day";
}

/// The readable summary of a status reply.
void PrintStatus(const JsonValue& doc) {
  const std::string* state = Text(doc, "state");
  std::string line = state != nullptr ? *state : "unknown";
  long long since = 0;
  if (Number(doc, "since", &since) && since > 0) {
    time_t t = static_cast<time_t>(since);
    char when[64];
    struct tm local {};
    if (localtime_r(&t, &local) != nullptr &&
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %Z", &local) > 0) {
      line += std::string(" since ") + when;
    }
  }
  long long seconds = 0;
  if (Number(doc, "session_seconds", &seconds)) line += " (session of " + Duration(seconds) + ")";
  const std::string offline = OfflineWords(doc);
  if (!offline.empty()) line += " (" + offline + ")";
  Field("state:", line);
  const std::string* family = Text(doc, "family");
  Field("family:", family != nullptr ? *family : "not detected");
  const std::string* user = Text(doc, "user");
  if (user != nullptr) Field("user:", *user);
  if (const JsonValue* ka = doc.Get("keepalives")) {
    long long sent = 0, received = 0;
    Number(*ka, "sent", &sent);
    Number(*ka, "received", &received);
    std::string text = std::to_string(received) + " received, " + std::to_string(sent) + " sent";
    long long ago = 0;
    if (Number(doc, "last_keepalive_seconds_ago", &ago)) text += ", last " + Duration(ago) + " ago";
    Field("keep-alives:", text);
  }
  long long relogins = 0;
  if (Number(doc, "relogins", &relogins)) Field("relogins:", std::to_string(relogins));
  if (Number(doc, "next_retry_seconds", &seconds)) Field("next retry:", "in " + Duration(seconds));
  const JsonValue* error = doc.Get("last_error");
  if (error != nullptr && error->kind == JsonValue::kObject) {
    long long code = 0;
    Number(*error, "code", &code);
    const std::string* message = Text(*error, "message");
    Field("last error:", (message != nullptr ? *message : "") + " (" + std::to_string(code) + ")");
  }
  const JsonValue* server = doc.Get("server");
  if (server != nullptr && server->kind == JsonValue::kObject) {
    std::string list;
    for (const auto& member : server->members) {
      if (member.second.kind != JsonValue::kString) continue;
      list += (list.empty() ? "" : ", ") + member.first + " " + member.second.text;
    }
    if (!list.empty()) Field("servers:", list);
  }
  const std::string* version = Text(doc, "version");
  if (version != nullptr) Field("version:", *version);
}

/// What the command line asks for.
struct CtlOptions {
  std::string socket_path;
  const char* config_path = nullptr;
  const char* instance = nullptr;
  bool json = false;
  long timeout_seconds = kDefaultTimeoutSeconds;
  const char* command = nullptr;
  common::ControlRequest request;
  /// wait: the watch request, read until the session is up.
  bool wait = false;
};

/// Fills *o from argv: -1 to go on, else the exit status (help, version,
/// usage errors).
int ParseArguments(int argc, char** argv, CtlOptions* o) {
  static const option kLong[] = {
      {"socket", required_argument, nullptr, 's'},   {"config", required_argument, nullptr, 'c'},
      {"json", no_argument, nullptr, 'j'},           {"timeout", required_argument, nullptr, 't'},
      {"instance", required_argument, nullptr, 'i'}, {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},        {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  int c;
  // Options may also follow the command (tovra-ctl status --json).
  while ((c = getopt_long(argc, argv, ":s:c:jt:i:hV", kLong, nullptr)) != -1) {
    switch (c) {
      case 's': o->socket_path = optarg; break;
      case 'c': o->config_path = optarg; break;
      case 'i': o->instance = optarg; break;
      case 'j': o->json = true; break;
      case 't': {
        char* end = nullptr;
        o->timeout_seconds = strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || o->timeout_seconds < 1 || o->timeout_seconds > 86400) {
          return UsageError("--timeout wants whole seconds from 1 to 86400");
        }
        break;
      }
      case 'h': Usage(stdout); return kDone;
      case 'V': printf("tovra-ctl %s\n", TOVRA_VERSION); return kDone;
      case ':': return UsageError("missing value for", argv[optind - 1]);
      default: {
        // A letter names itself; a long option is the argument just read.
        const char letter[3] = {'-', static_cast<char>(optopt), '\0'};
        return UsageError("unknown option", optopt != 0 ? letter : argv[optind - 1]);
      }
    }
  }
  static const char kCommands[] = "status, login, logout, reload, stop, wait or watch";
  if (optind >= argc)
    return UsageError((std::string("a command is missing: ") + kCommands).c_str());
  if (optind + 1 < argc) return UsageError("one command only");
  o->command = argv[optind];
  o->wait = strcmp(o->command, "wait") == 0;
  const char* word = o->wait ? "watch" : o->command;
  o->request = common::ParseControlRequest(word, strlen(word));
  if (o->request.command == common::ControlCommand::kInvalid ||
      strcmp(word, common::ControlCommandName(o->request.command)) != 0) {
    return UsageError((std::string("the command is one of ") + kCommands).c_str());
  }
  int named = (o->socket_path.empty() ? 0 : 1) + (o->config_path != nullptr ? 1 : 0) +
              (o->instance != nullptr ? 1 : 0);
  if (named > 1)
    return UsageError("--socket, --config and --instance each name the socket: give one");
  if (o->instance != nullptr && !common::IsInstanceName(o->instance)) {
    return UsageError("--instance wants a name of letters, digits, '-', '_' and '.', not",
                      o->instance);
  }
  return -1;
}

/// Each line of text on stderr after "tovra-ctl: " and lead.
void PrintLines(const std::string& lead, const std::string& text) {
  size_t at = 0;
  do {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    fprintf(stderr, "tovra-ctl: %s", lead.c_str());
    PrintSafe(stderr, text.substr(at, end - at));
    fprintf(stderr, "\n");
    at = end + 1;
  } while (at < text.size());
}

/// Where the service may listen, in the order tried: --socket, the
/// instance's or the config's ControlSocket, else the default place.
struct SocketPlaces {
  std::vector<std::string> paths;
  /// The service's own config could not be read: said after the places
  /// when none answers (a reload's answer names the fault itself).
  std::string config_fault;
};

/// Fills *places: -1, or the exit status.
int FindSocket(const CtlOptions& o, SocketPlaces* places) {
  if (!o.socket_path.empty()) {
    places->paths = {o.socket_path};
    return -1;
  }
  std::string setting;
  common::Config config;
  std::string error;
  if (o.config_path != nullptr) {
    if (!common::ReadConfigFile(o.config_path, &config, &error)) {
      PrintLines("", error);
      return kUsage;
    }
    setting = config.settings.control_socket;
  } else {
    // The service's own config may move the socket; one we cannot use
    // leaves the default place.
    const std::string own =
        o.instance != nullptr ? common::InstanceConfigPath(o.instance) : kServiceConfig;
    if (access(own.c_str(), R_OK) == 0) {
      if (common::ReadConfigFile(own.c_str(), &config, &error)) {
        setting = config.settings.control_socket;
      } else if (o.request.command == common::ControlCommand::kReload) {
        places->config_fault = error;
      } else {
        PrintLines("", error + "; trying the default socket");
      }
    }
  }
  if (o.instance != nullptr && setting.empty()) {
    places->paths = common::InstanceControlSocketPaths(o.instance);
    return -1;
  }
  std::string why;
  std::string path = common::DefaultControlSocketPath(setting, &why);
  if (path.empty()) {
    PrintLines("", why);
    if (o.json) printf("%s\n", common::ControlErrorReply(why.c_str()).c_str());
    return kNoService;
  }
  places->paths = {path};
  return -1;
}

/// A failed connect or exchange: its line on stderr (and, with --json, an
/// error document on stdout, so that a reader of stdout learns it too).
/// tried: the places that had no service before path, each with its error.
int ExchangeFailed(const CtlOptions& o, const std::string& path, int rc, const std::string& error,
                   const std::string& tried = "", const std::string& config_fault = "") {
  std::string line =
      rc == -3   ? Concat({"refused: ", error, " on ", path,
                           " (only root and the service's user may use it)"})
      : rc == -4 ? Concat({"the service on ", path, " took the request and closed the connection ",
                           "without a reply, twice; it is running but did not answer"})
                 : Concat({"no service answers on ", tried, path, ": ", error});
  PrintLines("", line);
  if (!config_fault.empty()) PrintLines("", config_fault);
  if (o.json) printf("%s\n", common::ControlErrorReply(line.c_str()).c_str());
  return rc == -3 ? kRefused : rc == -4 ? kNoReply : kNoService;
}

/// Parses a reply line into *doc: false after saying why on stderr.
bool ReadReply(const std::string& path, const std::string& reply, JsonValue* doc) {
  std::string why;
  if (!ParseJson(reply.data(), reply.size(), doc, &why) || doc->kind != JsonValue::kObject) {
    PrintLines("", Concat({"the reply on ", path, " is not a JSON object (",
                           why.empty() ? "another kind of value" : why, ")"}));
    return false;
  }
  return true;
}

/// A reply that says the request was not carried out: its reason on stderr,
/// a line for each of its lines (a config's faults).
bool Refused(const JsonValue& doc) {
  const JsonValue* ok = doc.Get("ok");
  if (ok != nullptr && ok->kind == JsonValue::kBool && ok->boolean) return false;
  const std::string* message = Text(doc, "error");
  PrintLines("refused: ", message != nullptr && !message->empty() ? *message : "no reason given");
  return true;
}

/// Milliseconds left until end_ms, at least 1.
int LeftMs(long long end_ms) {
  long long left_ms = end_ms - platform::MonotonicMs();
  return static_cast<int>(left_ms < 1 ? 1 : left_ms);
}

/// One request, one reply: status, login, logout, reload, stop.
int RunRequest(const CtlOptions& o, const SocketPlaces& places) {
  std::string reply, error, tried, path;
  const long long end_ms = platform::MonotonicMs() + o.timeout_seconds * 1000LL;
  int rc = -1;
  // The places in turn, as long as nothing listens at one.
  for (const std::string& place : places.paths) {
    if (!path.empty()) tried += Concat({path, " (", error, ") nor on "});
    path = place;
    rc = common::ControlExchange(path, o.command, LeftMs(end_ms), &reply, &error);
    if (rc != -1) break;
  }
  if (rc == -4) {
    // A busy service may turn one connection away (one held by a client
    // that never wrote gave way to it, or the other way round): once more,
    // within the same time.
    rc = common::ControlExchange(path, o.command, LeftMs(end_ms), &reply, &error);
  }
  if (rc != 0) return ExchangeFailed(o, path, rc, error, tried, places.config_fault);
  JsonValue doc;
  if (!ReadReply(path, reply, &doc)) return kRefused;
  if (o.json) printf("%s\n", reply.c_str());
  if (Refused(doc)) return kRefused;
  if (o.request.command == common::ControlCommand::kStatus) {
    if (!o.json) PrintStatus(doc);
    const std::string* state = Text(doc, "state");
    return state != nullptr && *state == "logged-in" ? kDone : kNotLoggedIn;
  }
  const std::string* message = Text(doc, "message");
  long long code = 0;
  bool failed = Number(doc, "code", &code) && code != 0;
  if (!o.json && message != nullptr) {
    FILE* out = failed ? stderr : stdout;
    if (failed) fprintf(out, "tovra-ctl: ");
    PrintSafe(out, *message);
    if (failed) fprintf(out, " (%lld)", code);
    fprintf(out, "\n");
  }
  // The first line stays what scripts read; what the reload warned about
  // follows on stderr.
  const JsonValue* warnings = doc.Get("warnings");
  if (!o.json && warnings != nullptr && warnings->kind == JsonValue::kArray) {
    for (const JsonValue& warning : warnings->items) {
      if (warning.kind == JsonValue::kString) PrintLines("warning: ", warning.text);
    }
  }
  // The provider did not confirm the logout (the session goes on).
  if (failed && o.request.command == common::ControlCommand::kLogout) return kNotLoggedIn;
  return kDone;
}

/// The last error's words in a status document, "" when none.
std::string LastError(const JsonValue& doc) {
  const JsonValue* last = doc.Get("last_error");
  if (last == nullptr || last->kind != JsonValue::kObject) return "";
  const std::string* message = Text(*last, "message");
  return message != nullptr ? *message : "";
}

/// A status document as one line for a script: the state (or the event) as
/// the first word, then what goes with it. "" for a step no script waits on
/// (logging-in). before: the last error of the document before, so that a
/// stop tells a cause of its own only; was: the state (or event) word of the
/// line before.
std::string WatchLine(const JsonValue& doc, const std::string& before,
                      const std::string& was = "") {
  const std::string* event = Text(doc, "event");
  const std::string* state = Text(doc, "state");
  std::string word = event != nullptr ? *event : state != nullptr ? *state : "unknown";
  std::string error = LastError(doc);
  if (word == "logging-in") return "";
  std::string offline = OfflineWords(doc);
  if (word == "logged-out" && !offline.empty()) return offline;
  if (word == "logged-in") {
    const std::string* user = Text(doc, "user");
    const std::string* family = Text(doc, "family");
    return Concat(
        {word, " ", user != nullptr ? *user : "", " (", family != nullptr ? *family : "", ")"});
  }
  if (word == "dropped") {
    // The drop's cause, without the words the status puts before it.
    static const char kPrefix[] = "session dropped: ";
    if (error.compare(0, sizeof kPrefix - 1, kPrefix) == 0) error.erase(0, sizeof kPrefix - 1);
    return word + " " + error;
  }
  if (word == "retrying" || word == "reloading") {
    long long seconds = 0;
    const bool timed = Number(doc, "next_retry_seconds", &seconds);
    std::string when = timed ? " in " + std::to_string(seconds < 0 ? 0 : seconds) + " s" : "";
    // A reload logs in anew at once unless HoldOff holds it back.
    if (word == "reloading") return seconds > 0 ? word + when : word;
    // Out of logged-out only a login asked for retries: the last error
    // belongs to the session before the logout.
    if (was == "logged-out") return Concat({word, when, ": login requested"});
    return Concat({word, when, error.empty() ? "" : ": ", error});
  }
  if (word == "stopped" && !error.empty() && error != before) return word + " " + error;
  return word;
}

/// Whether a refused watch was turned away only because every watch place
/// is taken.
bool WatchersFull(const JsonValue& doc) {
  const JsonValue* ok = doc.Get("ok");
  const std::string* message = Text(doc, "error");
  static const char kFull[] = "busy: too many watchers";
  return ok != nullptr && ok->kind == JsonValue::kBool && !ok->boolean && message != nullptr &&
         message->compare(0, sizeof kFull - 1, kFull) == 0;
}

/// wait without a watch place: the status, asked again every little while,
/// until the session is up or the time (end, monotonic ms) runs out.
int WaitByStatus(const CtlOptions& o, const std::string& path, long long end) {
  // Often enough that a script goes on soon after the login; a status
  // costs the service one short exchange.
  constexpr long long kAskEveryMs = 250;
  std::string last = "unknown";
  for (;;) {
    const long long left = end - platform::MonotonicMs();
    std::string reply, error;
    int rc = common::ControlExchange(path, "status", static_cast<int>(left < 1 ? 1 : left), &reply,
                                     &error);
    if (rc == -1 && last != "unknown") {
      fprintf(stderr, "tovra-ctl: the service ended before it logged in: ");
      PrintSafe(stderr, last);
      fprintf(stderr, "\n");
      return kNotLoggedIn;
    }
    if (rc == -1 || rc == -3) return ExchangeFailed(o, path, rc, error);
    JsonValue doc;
    if (rc == 0 && ReadReply(path, reply, &doc)) {
      const std::string* state = Text(doc, "state");
      if (state != nullptr && *state == "logged-in") {
        if (o.json) printf("%s\n", reply.c_str());
        return kDone;
      }
      const std::string text = WatchLine(doc, LastError(doc));
      if (!text.empty()) last = text;
    }
    if (platform::MonotonicMs() + kAskEveryMs >= end) break;
    usleep(kAskEveryMs * 1000);
  }
  fprintf(stderr, "tovra-ctl: not logged in after %ld s: ", o.timeout_seconds);
  PrintSafe(stderr, last);
  fprintf(stderr, "\n");
  return kNotLoggedIn;
}

/// watch, and wait (which reads the same stream until the session is up).
int RunWatch(const CtlOptions& o, const SocketPlaces& places) {
  common::ControlStream stream;
  std::string error, tried, path;
  const int timeout_ms = static_cast<int>(o.timeout_seconds * 1000);
  const long long end = platform::MonotonicMs() + timeout_ms;
  int rc = -1;
  for (const std::string& place : places.paths) {
    if (!path.empty()) tried += Concat({path, " (", error, ") nor on "});
    path = place;
    rc = stream.Open(path, "watch", LeftMs(end), &error);
    if (rc != -1) break;
  }
  if (rc != 0) return ExchangeFailed(o, path, rc, error, tried);
  std::string last = "unknown";
  std::string last_word;
  std::string last_error;
  bool first_error_seen = false;
  bool first = true;
  for (;;) {
    std::string line;
    // Only the first document has a deadline, and wait's login.
    rc = stream.ReadLine(first || o.wait ? end : -1, &line, &error);
    if (rc == -2 && first) return ExchangeFailed(o, path, rc, error);
    if (rc == -2) {
      fprintf(stderr, "tovra-ctl: not logged in after %ld s: ", o.timeout_seconds);
      PrintSafe(stderr, last);
      fprintf(stderr, "\n");
      return kNotLoggedIn;
    }
    if (rc != 0 && first) return ExchangeFailed(o, path, -1, error);
    if (rc != 0) break;  // the service has stopped
    JsonValue doc;
    if (!ReadReply(path, line, &doc)) return kRefused;
    // Watchers hold every place: wait needs no stream of its own.
    if (first && o.wait && WatchersFull(doc)) return WaitByStatus(o, path, end);
    if (first && Refused(doc)) return kRefused;
    first = false;
    const std::string text =
        WatchLine(doc, first_error_seen ? last_error : LastError(doc), last_word);
    const std::string* event = Text(doc, "event");
    if (event != nullptr) last_word = *event;
    first_error_seen = true;
    last_error = LastError(doc);
    if (!text.empty()) last = text;
    const std::string* state = Text(doc, "state");
    if (o.wait) {
      if (state != nullptr && *state == "logged-in") {
        if (o.json) printf("%s\n", line.c_str());
        return kDone;
      }
      // Nothing logs in before the range ends: no use waiting it out.
      if (!OfflineWords(doc).empty()) {
        fprintf(stderr, "tovra-ctl: not logged in: ");
        PrintSafe(stderr, OfflineWords(doc));
        fprintf(stderr, "\n");
        return kNotLoggedIn;
      }
      continue;
    }
    if (o.json) {
      printf("%s\n", line.c_str());
    } else if (!text.empty()) {
      PrintSafe(stdout, text);
      printf("\n");
    }
    // A script reads each line as it comes.
    fflush(stdout);
  }
  if (o.wait) {
    fprintf(stderr, "tovra-ctl: the service ended before it logged in: ");
    PrintSafe(stderr, last);
    fprintf(stderr, "\n");
    return kNotLoggedIn;
  }
  return kDone;
}

}  // namespace

int CtlMain(int argc, char** argv) {
  CtlOptions options;
  int status = ParseArguments(argc, argv, &options);
  if (status >= 0) return status;
  SocketPlaces places;
  status = FindSocket(options, &places);
  if (status >= 0) return status;
  if (options.request.command == common::ControlCommand::kWatch) return RunWatch(options, places);
  return RunRequest(options, places);
}
