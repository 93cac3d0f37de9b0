// The command line of tovra: every mode's options, parsed before detection so
// that a usage error costs no network traffic.
#include "app/Options.h"

#include <cctype>
#include <cstring>
#include <string>

#include "util/Text.h"

#include "methods/Families.h"

#ifndef TOVRA_VERSION
// Fallback when the build defines no version. PrintVersion passes it to %s, so a build that does
// define it has to supply a quoted string.
#define TOVRA_VERSION "unknown"
#endif

namespace {

/// One option: its long name, its short letter (0 when none), whether it
/// takes a value, and either the mode it selects or the flag it sets.
struct OptionSpec {
  // Written without the leading dashes, because FindLong compares it with the text that follows
  // them.
  const char* name;
  char letter;
  // When true, apply gets a value that is not null, from after '=' or from the next argument. When
  // false, a long option written with '=' is refused.
  bool takes_value;
  RunMode mode;  // kShell for options that select no mode
  // Called for every option that is parsed, mode options included, so it must never be null; None
  // fills the place where there is nothing to store.
  void (*apply)(Options* options, const char* value);
};

void None(Options*, const char*) {}

const OptionSpec kOptionSpecs[] = {
    {"help", 'h', false, RunMode::kHelp, None},
    {"version", 'V', false, RunMode::kVersion, None},
    {"verbose", 'v', false, RunMode::kShell, [](Options* o, const char*) { o->verbose = true; }},
    {"config", 0, true, RunMode::kShell, [](Options* o, const char* v) { o->config = v; }},
    {"service", 'S', false, RunMode::kService, None},
    {"login", 0, false, RunMode::kLogin, None},
    {"logout", 0, false, RunMode::kLogout, None},
    {"status", 0, false, RunMode::kStatus, None},
    {"check-config", 0, false, RunMode::kCheckConfig, None},
    {"password-stdin", 0, false, RunMode::kShell,
     [](Options* o, const char*) { o->password_stdin = true; }},
    {"syslog", 0, false, RunMode::kShell, [](Options* o, const char*) { o->syslog = true; }},
    {"syslog-tag", 0, true, RunMode::kShell, [](Options* o, const char* v) { o->syslog_tag = v; }},
    {"json", 0, false, RunMode::kShell, [](Options* o, const char*) { o->json = true; }},
    {"family", 0, true, RunMode::kShell, [](Options* o, const char* v) { o->family = v; }},
};

/// True when NAME may follow "tovra." in a syslog ident: a word that keeps one
/// account's lines apart from another's and reads the same in every log.
bool PlainTag(const char* name) {
  size_t length = strlen(name);
  if (length == 0 || length > 100) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '-' && *p != '.')
      return false;
  }
  return true;
}

/// Writes a usage error about one argument, shown escaped.
int UsageError(FILE* err, const char* what, const char* argument) {
  std::string shown = EscapeBytes(argument, kArgumentEscape);
  fprintf(err, "tovra: %s '%s'\nTry 'tovra --help' for more information.\n", what, shown.c_str());
  return kUsageStatus;
}

// Prints the message as it stands, without escaping. Callers pass fixed texts or names from the
// option table; text from the command line goes through the overload above.
int UsageError(FILE* err, const char* message) {
  fprintf(err, "tovra: %s\nTry 'tovra --help' for more information.\n", message);
  return kUsageStatus;
}

const OptionSpec* FindLong(const char* name, size_t length) {
  for (const OptionSpec& spec : kOptionSpecs) {
    // The lengths are compared first because name may run on into "=value", and because strncmp
    // alone would accept a prefix: "--log" would match "login".
    if (strlen(spec.name) == length && strncmp(spec.name, name, length) == 0) return &spec;
  }
  return nullptr;
}

const OptionSpec* FindShort(char letter) {
  for (const OptionSpec& spec : kOptionSpecs) {
    // Long-only options carry letter 0, which must never count as a match.
    if (spec.letter != 0 && spec.letter == letter) return &spec;
  }
  return nullptr;
}

/// The reason a flag does not fit the chosen mode, or none.
const char* Misfit(const Options& o) {
  bool service = o.mode == RunMode::kService;
  if (o.syslog && !service) return "--syslog needs --service";
  if (o.syslog_tag != nullptr && !o.syslog) return "--syslog-tag needs --syslog";
  if (o.password_stdin && !service && o.mode != RunMode::kLogin && o.mode != RunMode::kLogout)
    return "--password-stdin needs --service, --login or --logout";
  if (o.json && o.mode != RunMode::kStatus) return "--json needs --status";
  if (o.family != nullptr && o.mode != RunMode::kShell && o.mode != RunMode::kCommandLine)
    return "--family is for the shell; the service and the one-shot steps read Family from the "
           "config";
  return nullptr;
}

}  // namespace

int ParseOptions(int argc, char** argv, Options* options, FILE* err) {
  *options = Options();
  if (argc < 2) return 0;
  // Any first argument without a leading '-' is the command-line mode.
  if (argv[1][0] != '-') {
    options->mode = RunMode::kCommandLine;
    options->echo_index = 1;
    return 0;
  }
  bool help = false;
  bool version = false;
  const OptionSpec* mode_option = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--") == 0) {
      // One argument may follow, echoed as the command-line mode does, so
      // that a text starting with '-' can be echoed too.
      if (i + 2 < argc) return UsageError(err, "unexpected argument", argv[i + 2]);
      if (i + 1 < argc) {
        if (mode_option != nullptr) return UsageError(err, "unexpected argument", argv[i + 1]);
        options->mode = RunMode::kCommandLine;
        options->echo_index = i + 1;
      }
      break;
    }
    if (arg[0] != '-' || arg[1] == '\0') return UsageError(err, "unexpected argument", arg);
    // The options this argument names: one long option, or a bundle of letters.
    const OptionSpec* specs[16];
    size_t count = 0;
    const char* value = nullptr;
    if (arg[1] == '-') {
      const char* name = arg + 2;
      const char* equals = strchr(name, '=');
      size_t length = equals ? static_cast<size_t>(equals - name) : strlen(name);
      const OptionSpec* spec = FindLong(name, length);
      if (spec == nullptr) return UsageError(err, "unknown option", arg);
      if (equals != nullptr && !spec->takes_value)
        return UsageError(err, "option takes no value", arg);
      if (equals != nullptr) value = equals + 1;
      specs[count++] = spec;
    } else {
      for (const char* p = arg + 1; *p != '\0'; ++p) {
        const OptionSpec* spec = FindShort(*p);
        if (spec == nullptr || count == sizeof specs / sizeof specs[0])
          return UsageError(err, "unknown option", arg);
        specs[count++] = spec;
      }
    }
    for (size_t k = 0; k < count; ++k) {
      const OptionSpec* spec = specs[k];
      if (spec->takes_value && value == nullptr) {
        if (i + 1 >= argc) return UsageError(err, "option needs a value", arg);
        value = argv[++i];
      }
      spec->apply(options, value);
      if (spec->mode == RunMode::kHelp) help = true;
      if (spec->mode == RunMode::kVersion) version = true;
      if (spec->mode == RunMode::kHelp || spec->mode == RunMode::kVersion ||
          spec->mode == RunMode::kShell)
        continue;
      if (mode_option != nullptr && mode_option != spec) {
        char both[96];
        snprintf(both, sizeof both, "--%s and --%s cannot be combined", mode_option->name,
                 spec->name);
        return UsageError(err, both);
      }
      mode_option = spec;
      options->mode = spec->mode;
    }
  }
  // Help and version answer whatever else the line asks for.
  if (help || version) {
    options->mode = help ? RunMode::kHelp : RunMode::kVersion;
    return 0;
  }
  if (options->family != nullptr && FindFamily(options->family) == nullptr) {
    const std::string what = "--family wants " + FamilyNamesInWords() + ", not";
    return UsageError(err, what.c_str(), options->family);
  }
  if (options->syslog_tag != nullptr && !PlainTag(options->syslog_tag))
    return UsageError(err, "--syslog-tag wants up to 100 letters, digits, '_', '-' or '.', not",
                      options->syslog_tag);
  const char* misfit = Misfit(*options);
  if (misfit != nullptr) return UsageError(err, misfit);
  return 0;
}

void PrintHelp(FILE* out) {
  const std::string families = FamilyNamesInWords();
  const std::string text = Concat(
      {"Usage: tovra [-v] [--config FILE] [--family NAME]\n"
       "                                           the interactive shell\n"
       "       tovra ARGUMENT...                   detection line, then \"Command was ARGUMENT\"\n"
       "       tovra -S|--service [--config FILE] [--password-stdin] [--syslog\n"
       "                  [--syslog-tag NAME]] [-v]\n"
       "       tovra --login [--config FILE] [--password-stdin] [-v]\n"
       "       tovra --logout [--config FILE] [--password-stdin] [-v]\n"
       "       tovra --status [--config FILE] [--json] [-v]\n"
       "       tovra --check-config [--config FILE]\n"
       "       tovra -h|--help | -V|--version\n"
       "\n"
       "Logs on to and off from an internet provider's authentication servers\n"
       "(",
       families,
       " family, detected at start through $ETC/resolv2).\n"
       "\n"
       "Options:\n"
       "  -h, --help            show this help and exit\n"
       "  -V, --version         show the version and exit\n"
       "  -v, --verbose         report each look-up and connect on standard error\n"
       "      --config FILE     Name = value presets, applied after detection; the\n"
       "                        shell never takes a password from it\n"
       "                        (service and one-shot default: /etc/tovra/tovra.conf)\n"
       "      --family NAME     take the family ",
       families,
       " without\n"
       "                        detecting it (the shell; elsewhere the Family key),\n"
       "                        for a name server that answers every name\n"
       "  -S, --service         run unattended: log in as Username, keep the session\n"
       "                        alive, log in again after a drop, log off on SIGTERM\n"
       "      --password-stdin  read the password as one line of standard input\n"
       "                        (--service, --login, --logout)\n"
       "      --syslog          send the service's log to syslog (--service)\n"
       "      --syslog-tag NAME its lines' ident: tovra.NAME, not tovra (--syslog)\n"
       "      --login           log in once and exit; no keep-alive is sent (use\n"
       "                        --service for a session that stays up)\n"
       "      --logout          log off once and exit (a running service: tovra-ctl\n"
       "                        logout)\n"
       "      --status          probe whether the user is logged in and exit\n"
       "                        (0 logged in, 1 not)\n"
       "                        --login, --logout and --status exit 0 done, 1 not\n"
       "                        logged in or refused, 2 usage or config, 3 no family\n"
       "                        detected, 5 local error, 6 a family without a login\n"
       "                        protocol (",
       FamilyNamesInWords(true),
       ")\n"
       "      --json            print the --status result as one JSON object\n"
       "      --check-config    check the service's config, password source and\n"
       "                        resolver settings without sending anything; each\n"
       "                        fault as FILE:LINE: what (exit 0 usable, 2 not)\n"
       "  --                    ends the options; an argument after it is echoed\n"
       "\n"
       "Environment: ETC names the directory that holds resolv2 (the config's\n"
       "Domain and NameServer take its place; the service and one-shot steps read\n"
       "/etc/tovra/resolv2 when ETC is not set); TOVRA_DNS_PORT sets the name\n"
       "server's port (default 53); TOVRA_DNS_TIMEOUT the seconds each question\n"
       "waits (1 to 30; default 1 in the shell, 3 in the service and one-shot steps).\n"
       "In the shell, enter help for its commands. See tovra(1) and tovra-ctl(1).\n"});
  fputs(text.c_str(), out);
}

void PrintVersion(FILE* out) { fprintf(out, "tovra %s\n", TOVRA_VERSION); }
