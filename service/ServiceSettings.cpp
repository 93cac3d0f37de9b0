// The service's own settings and time words.
#include "service/ServiceSettings.h"

#include <cmath>
#include <cstdio>

#include "auth/CResolver.h"
#include "common/ResolverSettings.h"
#include "platform/Socket.h"
#include "service/ServiceLog.h"
#include "util/Text.h"

namespace service {

std::string SecondsText(double seconds) {
  char text[32];
  if (seconds >= 10 || seconds == std::floor(seconds)) {
    snprintf(text, sizeof text, "%.0f s", std::round(seconds));
  } else {
    snprintf(text, sizeof text, "%.1f s", seconds);
  }
  return text;
}

long long CeilSeconds(long long ms) { return ms <= 0 ? 0 : (ms + 999) / 1000; }

bool TakeDnsTimeout(const Config& config, std::string* error) {
  double seconds = config.settings.dns_timeout;
  if (seconds < 0) return true;
  int whole = static_cast<int>(std::ceil(seconds));
  if (whole < 1 || whole > CResolver::kMaxTimeout || !CResolver::SetDefaultTimeout(whole)) {
    const ConfigEntry* line = config.FindServiceKey("DnsTimeout");
    *error =
        Concat({config.path, ":", std::to_string(line != nullptr ? line->line : 0),
                ": DnsTimeout wants 1 to ", std::to_string(CResolver::kMaxTimeout), " seconds"});
    return false;
  }
  return true;
}

void WarnAboutConfig(const Config& config) {
  for (const std::string& warning : config.warnings) {
    Log().Write(Level::kWarning, "%s", warning.c_str());
  }
}

bool TakeResolverSource(const Config& config, std::string* error) {
  CResolver::Source source = common::ResolverSourceOf(config, true);
  MixedText fault = common::ResolverSourceFault(source, config);
  if (!fault.empty()) {
    // The log escapes the outside bytes in it on its own.
    *error = "resolver: " + fault.Raw();
    return false;
  }
  CResolver::SetSource(source);
  Log().Write(Level::kInfo, "resolver settings from %s",
              common::ResolverSourceText(source, config).c_str());
  return true;
}

bool TakeDevice(const Config& config, std::string* error) {
  const std::string& device = config.settings.device;
  if (!device.empty()) {
    // A missing device may yet appear; a refusal stays whatever we wait.
    const platform::DeviceCheck check = platform::CheckDevice(device, nullptr);
    if (check == platform::DeviceCheck::kNotPermitted) {
      *error = "Device: " + platform::DeviceCheckText(device, check);
      return false;
    }
    Log().Write(Level::kInfo, "every socket is bound to device %s", device.c_str());
  }
  platform::SetBindDevice(device);
  return true;
}

std::string DeviceFault() {
  const std::string device = platform::BindDevice();
  if (device.empty()) return "";
  const platform::DeviceCheck check = platform::CheckDevice(device, nullptr);
  return check == platform::DeviceCheck::kReady ? "" : platform::DeviceCheckText(device, check);
}

std::string ConfigUser(const Config& config) {
  std::string user;
  for (const ConfigEntry& entry : config.variables) {
    if (entry.name == "Username") user = entry.value;
  }
  return user;
}

std::string VariableValue(const Config& config, const std::string& name, bool* present) {
  std::string value;
  *present = false;
  for (const ConfigEntry& entry : config.variables) {
    if (entry.name == name) {
      value = entry.value;
      *present = true;
    }
  }
  return value;
}

}  // namespace service
