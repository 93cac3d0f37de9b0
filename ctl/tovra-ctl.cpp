// tovra-ctl: asks a running tovra service how it is, or tells it to log in,
// log out, re-read its config or stop, over its control socket.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/Config.h"
#include "common/ControlProtocol.h"
#include "common/JsonReader.h"
#include "platform/Clock.h"
#include "ctl/CtlMain.h"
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
          "Usage: tovra-ctl [--socket PATH] [--json] [--timeout SECONDS] COMMAND\n"
          "Asks the running tovra service (tovra --service) over its control socket.\n"
          "\n"
          "Commands:\n"
          "  status   how the session is (exit 0 logged in, 1 logged out or retrying)\n"
          "  login    log in now, as soon as HoldOff allows\n"
          "  logout   log off and stay logged out until login\n"
          "  reload   re-read the config file\n"
          "  stop     log off and end the service\n"
          "\n"
          "Options:\n"
          "  -s, --socket PATH     the control socket (default: as the service chooses it)\n"
          "  -c, --config FILE     take the socket from ControlSocket in the service's config\n"
          "                        (default: /etc/tovra/tovra.conf when it is readable)\n"
          "  -j, --json            print the service's JSON reply as it is\n"
          "  -t, --timeout SECONDS how long to wait for the reply (default %d)\n"
          "  -h, --help            this text\n"
          "  -V, --version         the version\n"
          "\n"
          "Exit status: 0 done (status: logged in), 1 logged out or retrying (logout: the\n"
          "provider did not confirm), 2 usage error, 3 no service answers, 4 refused by\n"
          "the service, 5 the service closed the connection without a reply (twice).\n",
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

/// The readable summary of a status reply.
void PrintStatus(const JsonValue& doc) {
  const std::string* state = Text(doc, "state");
  std::string line = state != nullptr ? *state : "unknown";
  long long since = 0;
  if (Number(doc, "since", &since) && since > 0) {
    time_t t = static_cast<time_t>(since);
    char when[64];
    struct tm local {};
    if (localtime_r(&t, &local) != nullptr && strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %Z", &local) > 0) {
      line += std::string(" since ") + when;
    }
  }
  long long seconds = 0;
  if (Number(doc, "session_seconds", &seconds)) line += " (session of " + Duration(seconds) + ")";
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

}  // namespace

int CtlMain(int argc, char** argv) {
  static const option kLong[] = {
      {"socket", required_argument, nullptr, 's'}, {"config", required_argument, nullptr, 'c'},
      {"json", no_argument, nullptr, 'j'},         {"timeout", required_argument, nullptr, 't'},
      {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  std::string socket_path;
  const char* config_path = nullptr;
  bool json = false;
  long timeout_seconds = kDefaultTimeoutSeconds;
  opterr = 0;
  int c;
  // Options may also follow the command (tovra-ctl status --json).
  while ((c = getopt_long(argc, argv, ":s:c:jt:hV", kLong, nullptr)) != -1) {
    switch (c) {
      case 's':
        socket_path = optarg;
        break;
      case 'c':
        config_path = optarg;
        break;
      case 'j':
        json = true;
        break;
      case 't': {
        char* end = nullptr;
        timeout_seconds = strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || timeout_seconds < 1 || timeout_seconds > 86400) {
          return UsageError("--timeout wants whole seconds from 1 to 86400");
        }
        break;
      }
      case 'h':
        Usage(stdout);
        return kDone;
      case 'V':
        printf("tovra-ctl %s\n", TOVRA_VERSION);
        return kDone;
      case ':':
        return UsageError("missing value for", argv[optind - 1]);
      default: {
        // A letter names itself; a long option is the argument just read.
        const char letter[3] = {'-', static_cast<char>(optopt), '\0'};
        return UsageError("unknown option", optopt != 0 ? letter : argv[optind - 1]);
      }
    }
  }
  if (optind >= argc) return UsageError("a command is missing: status, login, logout, reload or stop");
  if (optind + 1 < argc) return UsageError("one command only");
  const char* command = argv[optind];
  common::ControlRequest request = common::ParseControlRequest(command, strlen(command));
  if (request.command == common::ControlCommand::kInvalid || strcmp(command, common::ControlCommandName(request.command)) != 0) {
    return UsageError("the command is one of status, login, logout, reload and stop");
  }
  if (!socket_path.empty() && config_path != nullptr) {
    return UsageError("--socket and --config name the socket twice");
  }

  if (socket_path.empty()) {
    std::string setting;
    common::Config config;
    std::string error;
    if (config_path != nullptr) {
      if (!common::ReadConfigFile(config_path, &config, &error)) {
        fprintf(stderr, "tovra-ctl: %s\n", error.c_str());
        return kUsage;
      }
      setting = config.settings.control_socket;
    } else if (access(kServiceConfig, R_OK) == 0) {
      // The service's own config may move the socket; one we cannot use
      // leaves the default place.
      if (common::ReadConfigFile(kServiceConfig, &config, &error)) {
        setting = config.settings.control_socket;
      } else {
        fprintf(stderr, "tovra-ctl: %s; trying the default socket\n", error.c_str());
      }
    }
    std::string why;
    socket_path = common::DefaultControlSocketPath(setting, &why);
    if (socket_path.empty()) {
      fprintf(stderr, "tovra-ctl: %s\n", why.c_str());
      return kNoService;
    }
  }

  std::string reply, error;
  const long long end_ms = platform::MonotonicMs() + timeout_seconds * 1000LL;
  int rc = common::ControlExchange(socket_path, command, static_cast<int>(timeout_seconds * 1000),
                                   &reply, &error);
  if (rc == -4) {
    long long left_ms = end_ms - platform::MonotonicMs();
    if (left_ms < 1) left_ms = 1;
    // A busy service may turn one connection away (one held by a client
    // that never wrote gave way to it, or the other way round): once more,
    // within the same time.
    rc = common::ControlExchange(socket_path, command, static_cast<int>(left_ms), &reply, &error);
    if (rc == -4) {
      fprintf(stderr,
              "tovra-ctl: the service on %s took the request and closed the connection without "
              "a reply, twice; it is running but did not answer\n",
              socket_path.c_str());
      return kNoReply;
    }
  }
  if (rc == -3) {
    fprintf(stderr, "tovra-ctl: refused: %s on %s (only root and the service's user may use it)\n",
            error.c_str(), socket_path.c_str());
    return kRefused;
  }
  if (rc != 0) {
    fprintf(stderr, "tovra-ctl: no service answers on %s: %s\n", socket_path.c_str(), error.c_str());
    return kNoService;
  }
  JsonValue doc;
  std::string why;
  if (!ParseJson(reply.data(), reply.size(), &doc, &why) || doc.kind != JsonValue::kObject) {
    fprintf(stderr, "tovra-ctl: the reply on %s is not a JSON object (%s)\n", socket_path.c_str(),
            why.empty() ? "another kind of value" : why.c_str());
    return kRefused;
  }
  if (json) printf("%s\n", reply.c_str());

  const JsonValue* ok = doc.Get("ok");
  if (ok == nullptr || ok->kind != JsonValue::kBool || !ok->boolean) {
    const std::string* message = Text(doc, "error");
    fprintf(stderr, "tovra-ctl: refused: ");
    PrintSafe(stderr, message != nullptr ? *message : "no reason given");
    fprintf(stderr, "\n");
    return kRefused;
  }
  if (request.command == common::ControlCommand::kStatus) {
    if (!json) PrintStatus(doc);
    const std::string* state = Text(doc, "state");
    return state != nullptr && *state == "logged-in" ? kDone : kNotLoggedIn;
  }
  const std::string* message = Text(doc, "message");
  long long code = 0;
  bool failed = Number(doc, "code", &code) && code != 0;
  if (!json && message != nullptr) {
    FILE* out = failed ? stderr : stdout;
    if (failed) fprintf(out, "tovra-ctl: ");
    PrintSafe(out, *message);
    if (failed) fprintf(out, " (%lld)", code);
    fprintf(out, "\n");
  }
  // The service is logged out either way; the provider did not confirm it.
  if (failed && request.command == common::ControlCommand::kLogout) return kNotLoggedIn;
  return kDone;
}
