// Checks a service config as the service would read it at its start, without
// sending anything, as sshd -t and nginx -t do for theirs.
#include "app/CheckConfig.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "app/Presets.h"
#include "auth/CResolver.h"
#include "auth/LookupReport.h"
#include "common/Config.h"
#include "common/ControlProtocol.h"
#include "common/ResolverSettings.h"
#include "platform/Socket.h"
#include "service/Credentials.h"
#include "util/Text.h"

namespace {

constexpr const char* kDefaultConfig = "/etc/tovra/tovra.conf";
constexpr const char* kConfigFolder = "/etc/tovra/";

/// The file the packaged unit loads as the credential tovra.password for
/// the config at path: /etc/tovra/password for tovra.conf, NAME.password for
/// an instance's NAME.conf; "" for a config elsewhere.
std::string UnitCredentialFile(const std::string& path) {
  const std::string folder = kConfigFolder;
  const std::string suffix = ".conf";
  if (path.compare(0, folder.size(), folder) != 0 || path.size() <= folder.size() + suffix.size() ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "";
  }
  std::string name = path.substr(folder.size(), path.size() - folder.size() - suffix.size());
  if (name.find('/') != std::string::npos) return "";
  return folder + (name == "tovra" ? "password" : name + ".password");
}

/// "PATH:LINE: " for the key's line, "PATH: " when the config has none.
std::string At(const common::Config& config, const char* key) {
  const common::ConfigEntry* entry = config.FindServiceKey(key);
  return entry != nullptr ? Concat({config.path, ":", std::to_string(entry->line), ": "})
                          : config.path + ": ";
}

/// The password source's fault, or "": read as the service reads it, then wiped.
std::string PasswordFault(const common::Config& config) {
  std::string path;
  service::PasswordSource source =
      service::FindPasswordSource(config.settings.password_file, false, &path);
  std::string credential = UnitCredentialFile(config.path);
  if (source == service::PasswordSource::kNone && !credential.empty()) {
    // Outside the unit there is no credentials folder: the file it loads is checked.
    source = service::PasswordSource::kFile;
    path = credential;
  }
  service::SecretText password;
  std::string error;
  if (service::ReadPasswordFrom(source, path, &password, &error)) return "";
  return Concat({At(config, "PasswordFile"), "password: ", error});
}

/// Where the service of this config would put its control socket: its
/// ControlSocket, an instance's own folder for /etc/tovra/NAME.conf
/// (tovra@NAME), else the default place. "" when it makes none.
std::string ControlSocketOf(const common::Config& config) {
  const std::string& setting = config.settings.control_socket;
  const std::string folder = kConfigFolder;
  const std::string suffix = ".conf";
  const std::string& path = config.path;
  if (setting.empty() && getenv("RUNTIME_DIRECTORY") == nullptr &&
      path.compare(0, folder.size(), folder) == 0 && path.size() > folder.size() + suffix.size() &&
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
    std::string name = path.substr(folder.size(), path.size() - folder.size() - suffix.size());
    if (name != "tovra" && common::IsInstanceName(name))
      return common::InstanceControlSocketPath(name);
  }
  std::string why;
  return common::DefaultControlSocketPath(setting, &why);
}

}  // namespace

int RunCheckConfig(const Options& options) {
  const char* path = options.config != nullptr ? options.config : kDefaultConfig;
  common::Config config;
  std::string error;
  if (!common::ReadTrustedConfigFile(path, &config, &error)) {
    WriteEscapedError(error + "\n");
    return kUsageStatus;
  }
  for (const std::string& warning : config.warnings)
    WriteEscapedError("warning: " + warning + "\n");
  std::string numeric = common::NumericDoubts(config);
  if (!numeric.empty()) {
    // Each "PATH:LINE: NAME why" line as a warning: the service takes them too.
    std::string lines = "warning: ";
    for (char c : numeric) lines += c == '\n' ? std::string("\nwarning: ") : std::string(1, c);
    WriteEscapedError(lines + "\n");
  }
  std::vector<std::string> faults;
  bool user = false;
  for (const common::ConfigEntry& entry : config.variables) {
    if (entry.name == "Username") user = !entry.value.empty();
  }
  if (!user) faults.push_back(config.path + ": Username is not set");
  double dns = config.settings.dns_timeout;
  if (dns >= 0 && (std::ceil(dns) < 1 || std::ceil(dns) > CResolver::kMaxTimeout)) {
    faults.push_back(Concat({At(config, "DnsTimeout"), "DnsTimeout wants 1 to ",
                             std::to_string(CResolver::kMaxTimeout), " seconds"}));
  }
  std::string socket_fault = common::ControlSocketPathFault(ControlSocketOf(config));
  if (!socket_fault.empty()) faults.push_back(At(config, "ControlSocket") + socket_fault);
  std::string password = PasswordFault(config);
  if (!password.empty()) faults.push_back(password);
  const CResolver::Source resolver = common::ResolverSourceOf(config, true);
  std::string resolver_fault = ForTerminal(common::ResolverSourceFault(resolver, config));
  if (!resolver_fault.empty()) {
    faults.push_back(Concat({At(config, "NameServer"), "resolver: ", resolver_fault}));
  }
  const std::string& device = config.settings.device;
  if (!device.empty()) {
    // As the service: a refusal ends it, a device yet to appear is waited for.
    const platform::DeviceCheck check = platform::CheckDevice(device, nullptr);
    const std::string what = platform::DeviceCheckText(device, check);
    if (check == platform::DeviceCheck::kNotPermitted) {
      faults.push_back(At(config, "Device") + what);
    } else if (check != platform::DeviceCheck::kReady) {
      WriteEscapedError(Concat(
          {"warning: ", At(config, "Device"), what, " (the service retries until it is there)\n"}));
    }
  }
  for (const std::string& fault : faults) WriteEscapedError(fault + "\n");
  if (!faults.empty()) return kUsageStatus;
  std::string ok = Concat({config.path, ": usable; resolver settings from ",
                           common::ResolverSourceText(resolver, config), "\n"});
  fputs(EscapeBytes(ok, kTextLinesEscape).c_str(), stdout);
  return 0;
}
