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
  // Whole values lose the decimal even below ten: 3 prints as "3 s", 7.5 as "7.5 s".
  if (seconds >= 10 || seconds == std::floor(seconds)) {
    // Rounding first sends halves up: 12.5 prints as "13 s", where %.0f alone would round to the
    // even 12.
    snprintf(text, sizeof text, "%.0f s", std::round(seconds));
  } else {
    snprintf(text, sizeof text, "%.1f s", seconds);
  }
  return text;
}

// Adding 999 before the division rounds up: 2000 stays 2, 2001 gives 3. A wait already over gives
// 0.
long long CeilSeconds(long long ms) { return ms <= 0 ? 0 : (ms + 999) / 1000; }

bool DnsTimeoutOf(const Config& config, int* seconds, std::string* error) {
  *seconds = 0;
  const double asked = config.settings.dns_timeout;
  if (asked < 0) return true;
  const double whole = std::ceil(asked);
  if (!(whole >= 1 && whole <= CResolver::kMaxTimeout)) {
    const ConfigEntry* line = config.FindServiceKey("DnsTimeout");
    *error =
        Concat({config.path, ":", std::to_string(line != nullptr ? line->line : 0),
                ": DnsTimeout wants 1 to ", std::to_string(CResolver::kMaxTimeout), " seconds"});
    return false;
  }
  *seconds = static_cast<int>(whole);
  return true;
}

void TakeDnsTimeout(int seconds) {
  if (seconds == 0 || !CResolver::SetDefaultTimeout(seconds)) CResolver::ClearDefaultTimeout();
}

void WarnAboutConfig(const Config& config) {
  for (const std::string& warning : config.warnings) {
    Log().Write(Level::kWarning, "%s", warning.c_str());
  }
}

std::string ResolverSourceError(const Config& config) {
  const CResolver::Source source = common::ResolverSourceOf(config, true);
  const MixedText fault = common::ResolverSourceFault(source, config);
  // The log escapes the outside bytes in it on its own.
  return fault.empty() ? "" : "resolver: " + fault.Raw();
}

bool TakeResolverSource(const Config& config, std::string* error) {
  *error = ResolverSourceError(config);
  if (!error->empty()) return false;
  UseResolverSource(config);
  return true;
}

void UseResolverSource(const Config& config) {
  const CResolver::Source source = common::ResolverSourceOf(config, true);
  CResolver::SetSource(source);
  Log().Write(Level::kInfo, "resolver settings from %s",
              common::ResolverSourceText(source, config).c_str());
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
  // There is no early exit, so the last Username entry wins.
  for (const ConfigEntry& entry : config.variables) {
    if (entry.name == "Username") user = entry.value;
  }
  return user;
}

std::string VariableValue(const Config& config, const std::string& name, bool* present) {
  std::string value;
  *present = false;
  // The last entry of that name wins here too. An entry with an empty value still sets *present,
  // which tells it from a missing one.
  for (const ConfigEntry& entry : config.variables) {
    if (entry.name == name) {
      value = entry.value;
      *present = true;
    }
  }
  return value;
}

}  // namespace service
