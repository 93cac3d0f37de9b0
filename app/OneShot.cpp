// One step for scripts without a service: log in, log off or probe, and say
// by the exit status what happened. Nothing keeps the session alive after.
#include "app/OneShot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/Presets.h"
#include "auth/CResolver.h"
#include "auth/LookupReport.h"
#include "methods/Detection.h"
#include "platform/Secret.h"
#include "platform/Verbose.h"
#include "common/Config.h"
#include "common/ResolverSettings.h"
#include "common/ServerWords.h"
#include "platform/Socket.h"
#include "service/Credentials.h"
#include "common/Json.h"
#include "util/Text.h"

#ifndef TOVRA_VERSION
#define TOVRA_VERSION "unknown"
#endif

namespace {

// The config the service reads when none is named.
constexpr const char* kDefaultConfig = "/etc/tovra/tovra.conf";
FamilyStep StepOf(RunMode mode) {
  return mode == RunMode::kLogin    ? FamilyStep::kLogin
         : mode == RunMode::kLogout ? FamilyStep::kLogout
                                    : FamilyStep::kStatus;
}

const char* StepName(RunMode mode) {
  return mode == RunMode::kLogin ? "login" : mode == RunMode::kLogout ? "logout" : "status";
}

/// The method's failure on stderr, and the status that goes with it.
int Failed(RunMode mode, const Family& family, CAuthentication& auth, int code) {
  WriteEscapedError(Concat({"tovra: ", StepName(mode), " failed: ", auth.StatusMessage, " (",
                            std::to_string(code), ")\n"}));
  // The exchange that failed, by its server and cause, without -v: a
  // look-up that went unanswered by its name (its server's silence says less).
  const LookupAttempt lookup = LastLookupFault();
  platform::NetworkFault fault = platform::LastNetworkFault();
  if (lookup.outcome != LookupAttempt::Outcome::kNone) {
    WriteEscapedError(Concat({"tovra: ", ForTerminal(LookupFaultWords(lookup)), "\n"}));
    if (fault.address == lookup.server && fault.port == lookup.port) fault.set = false;
  }
  if (fault.set) WriteEscapedError("tovra: " + common::FaultInWords(&auth, fault) + "\n");
  return IsLocalFault(family, StepOf(mode), code) ? kOneShotLocal : kOneShotRefused;
}

/// The last Username line of the config, or "".
std::string ConfiguredUser(const common::Config& config) {
  std::string user;
  for (const common::ConfigEntry& entry : config.variables) {
    if (entry.name == "Username") user = entry.value;
  }
  return user;
}

/// The name the probe looks up after detection: the config's TestLoginName,
/// else the default; none when the config gives TestLoginAddress.
std::vector<std::string> ProbeName(const common::Config& config) {
  std::string name;
  for (const common::ConfigEntry& entry : config.variables) {
    if (entry.name == "TestLoginAddress") return {};
    if (entry.name == "TestLoginName") name = entry.value;
  }
  if (name.empty()) {
    // Every family's store starts with the same default.
    std::unique_ptr<CAuthentication> probe = kFamilies[0].make();
    char* text = nullptr;
    if (probe->Value("TestLoginName", &text) == 0 && text != nullptr) name = text;
  }
  if (name.empty()) return {};
  return {name};
}

int PrintStatus(const Options& options, const Family& family, CAuthentication& auth, int code) {
  if (options.json) {
    JsonWriter w;
    w.BeginObject().Key("state").String(code == 0 ? "logged-in" : "logged-out");
    w.Key("logged_in").Bool(code == 0).Key("family").String(family.name);
    w.Key("code").Int(code).Key("message").String(auth.StatusMessage);
    w.Key("version").String(TOVRA_VERSION).EndObject();
    printf("%s\n", w.Text().c_str());
  } else if (code == 0 || code == CAuthentication::kNotLoggedIn) {
    printf("%s\n", auth.StatusMessage);
  }
  if (code == 0) return kOneShotDone;
  if (code == CAuthentication::kNotLoggedIn) return kOneShotRefused;
  if (!options.json) Failed(RunMode::kStatus, family, auth, code);
  if (code == CAuthentication::kProbeDataMissing) return kOneShotConfig;
  return IsLocalFault(family, FamilyStep::kStatus, code) ? kOneShotLocal : kOneShotRefused;
}

/// The --status --json document when no family was detected: a script
/// that reads standard output gets one document whatever happened.
void PrintNotDetected(const DetectionResult& detected) {
  JsonWriter w;
  w.BeginObject().Key("state").String("not-detected").Key("logged_in").Bool(false);
  w.Key("family").Null().Key("code").Null();
  w.Key("message").String("no login method detected");
  w.Key("cause").String(detected.CauseInOneLine());
  w.Key("version").String(TOVRA_VERSION).EndObject();
  printf("%s\n", w.Text().c_str());
}

}  // namespace

int RunOneShot(const Options& options) {
  platform::SetVerbose(options.verbose);
  GuardSecretsFromDumps();
  const RunMode mode = options.mode;

  // Everything that can be refused locally is, before any traffic.
  common::Config config;
  std::string error;
  const char* path = options.config != nullptr ? options.config : kDefaultConfig;
  bool read_config = options.config != nullptr || access(kDefaultConfig, F_OK) == 0;
  // The default config is often root's alone; a probe needs no account, so
  // a user who cannot read it still gets an answer. A file named on the
  // command line must be read, and --login and --logout act for its account.
  if (read_config && options.config == nullptr && mode == RunMode::kStatus &&
      faccessat(AT_FDCWD, kDefaultConfig, R_OK, AT_EACCESS) != 0) {
    fprintf(stderr, "tovra: %s: %s; probing without it\n", kDefaultConfig, strerror(errno));
    read_config = false;
  }
  if (read_config) {
    if (!common::ReadTrustedConfigFile(path, &config, &error)) {
      WriteEscapedError(Concat({"tovra: ", error, "\n"}));
      return kOneShotConfig;
    }
  }
  WriteConfigWarnings(config);
  const CResolver::Source resolver = common::ResolverSourceOf(config, true);
  std::string resolver_fault = ForTerminal(common::ResolverSourceFault(resolver, config));
  if (!resolver_fault.empty()) {
    WriteEscapedError(Concat({"tovra: resolver: ", resolver_fault, "\n"}));
    return kOneShotConfig;
  }
  CResolver::SetSource(resolver);
  const std::string& device = config.settings.device;
  if (!device.empty()) {
    const platform::DeviceCheck check = platform::CheckDevice(device, nullptr);
    if (check != platform::DeviceCheck::kReady) {
      WriteEscapedError(Concat({"tovra: ", platform::DeviceCheckText(device, check), "\n"}));
      return check == platform::DeviceCheck::kNotPermitted ? kOneShotConfig : kOneShotLocal;
    }
    platform::SetBindDevice(device);
  }
  const std::string user = ConfiguredUser(config);
  if (mode == RunMode::kLogin && user.empty()) {
    WriteEscapedError(Concat({"tovra: --login: ", path, ": Username is not set\n"}));
    return kOneShotConfig;
  }
  // The password only where a dialogue needs it: a login, and a logout that
  // proves it again (read now, used once the family is known).
  service::SecretText password;
  std::string source_path;
  service::PasswordSource source = service::FindPasswordSource(
      config.settings.password_file, options.password_stdin, &source_path);
  bool have_password = false;
  bool wanted = mode == RunMode::kLogin ||
                (mode == RunMode::kLogout && source != service::PasswordSource::kNone);
  if (wanted) {
    if (!service::ReadPasswordFrom(source, source_path, &password, &error)) {
      WriteEscapedError(Concat({"tovra: password: ", error, "\n"}));
      return kOneShotConfig;
    }
    have_password = true;
  }
  if (config.settings.dns_timeout >= 0 &&
      !CResolver::SetDefaultTimeout(static_cast<int>(std::ceil(config.settings.dns_timeout)))) {
    WriteEscapedError(Concat({"tovra: ", path, ": DnsTimeout wants 1 to ",
                              std::to_string(CResolver::kMaxTimeout), " seconds\n"}));
    return kOneShotConfig;
  }

  // The probe's look-up, if it needs one, may go out ahead with detection's.
  std::vector<std::string> later;
  if (mode == RunMode::kStatus) later = ProbeName(config);
  CResolver::AskAhead ahead(later);
  // Causes, not progress: a script's standard error wants the reason only.
  LookupRecorder recorder(nullptr, false, platform::Verbose());
  DetectionRequest request;
  request.family = FindFamily(config.settings.family);
  request.check_wildcard = true;
  DetectionResult detected = Detect(request, &recorder);
  std::unique_ptr<CAuthentication> auth = std::move(detected.method);
  const Family* found = detected.found;
  if (detected.wildcard) {
    // Any family named here would be a guess: nothing is sent to a login server.
    fputs(ForTerminal(detected.causes).c_str(), stderr);
    if (mode == RunMode::kStatus && options.json) PrintNotDetected(detected);
    return kOneShotNoFamily;
  }
  if (auth == nullptr) {
    fprintf(stderr, "tovra: no login method detected\n%s", ForTerminal(detected.causes).c_str());
    if (mode == RunMode::kStatus && options.json) PrintNotDetected(detected);
    return kOneShotNoFamily;
  }
  for (const common::ConfigEntry& entry : config.variables) {
    std::string doubt = common::NumericDoubt(entry.name.c_str(), entry.value.c_str());
    if (doubt.empty()) continue;
    WriteEscapedError("tovra: " + config.path + ":" + std::to_string(entry.line) +
                      ": warning: " + entry.name + " " + doubt + "\n");
  }
  if (common::ApplyConfig(config, auth.get(), &error) != 0) {
    WriteEscapedError(Concat({"tovra: ", error, "\n"}));
  }

  // Faults of detection's look-ups are told there; the step's own count.
  platform::ClearNetworkFault();
  ClearLookupFault();
  if (mode == RunMode::kStatus) return PrintStatus(options, *found, *auth, auth->IsLoggedIn());

  if (!found->logs_in) {
    fprintf(stderr, "tovra: the provider runs %s, which has no login protocol\n", found->system);
    return kOneShotNoLoginProtocol;
  }
  int code;
  if (mode == RunMode::kLogin) {
    code = auth->Login(user.c_str(), password.c_str());
  } else {
    if (found->logout_needs_password) {
      // Such a logout proves the password again, from the store.
      if (user.empty() || !have_password) {
        fprintf(stderr,
                "tovra: --logout on %s needs Username and a password "
                "(PasswordFile, the credential tovra.password or --password-stdin)\n",
                found->system);
        return kOneShotConfig;
      }
      auth->Set("Username", user.c_str());
      auth->Set("Password", password.c_str());
    }
    code = auth->Logout();
  }
  password.Wipe();
  // The store's copy goes with the object; make it hold nothing first.
  if (auth->Find("Password")) auth->Set("Password", "");
  if (code != 0) return Failed(mode, *found, *auth, code);
  printf("%s\n", auth->StatusMessage);
  if (mode == RunMode::kLogin) {
    fprintf(stderr,
            "tovra: no keep-alive is sent after --login; run tovra --service to keep "
            "the session up\n");
  }
  return kOneShotDone;
}
