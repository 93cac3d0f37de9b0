// Presets for the shell: the config file format that the service reads,
// applied after detection so that ports and names need not be typed each run.
#include "app/Presets.h"

#include <cstdio>
#include <string>

#include "app/Hints.h"
#include "auth/CResolver.h"
#include "common/ResolverSettings.h"
#include "platform/Socket.h"
#include "util/Text.h"

void WriteEscapedError(const std::string& text) {
  fputs(EscapeBytes(text, kTextLinesEscape).c_str(), stderr);
}

namespace {

/// Each line of a reader's fault text, as tovra's own stderr line.
void WriteFaults(const std::string& faults) {
  std::string text = "tovra: ";
  for (char c : faults) {
    text += c;
    if (c == '\n') text += "tovra: ";
  }
  WriteEscapedError(text + "\n");
}

}  // namespace

void WriteConfigWarnings(const common::Config& config) {
  for (const std::string& warning : config.warnings) {
    WriteEscapedError(Concat({"tovra: warning: ", warning, "\n"}));
  }
}

bool LoadPresets(const char* path, common::Config* presets) {
  std::string error;
  if (!common::ReadConfigFile(path, presets, &error, true)) {
    WriteFaults(error);
    return false;
  }
  WriteConfigWarnings(*presets);
  // Domain and NameServer stand in for $ETC/resolv2; without them the shell
  // reads the file as it always has.
  CResolver::SetSource(common::ResolverSourceOf(*presets, false));
  // Device binds every socket of the run, the keep-alive thread's too.
  const std::string& device = presets->settings.device;
  if (!device.empty()) {
    const platform::DeviceCheck check = platform::CheckDevice(device, nullptr);
    if (check != platform::DeviceCheck::kReady) {
      WriteFaults(Concat({presets->path, ": ", platform::DeviceCheckText(device, check)}));
      return false;
    }
    platform::SetBindDevice(device);
  }
  return true;
}

bool ApplyPresets(const common::Config& presets, CAuthentication* store) {
  for (int line : presets.password_lines) {
    WriteEscapedError(Concat({"tovra: ", presets.path, ":", std::to_string(line),
                              ": the shell never takes the password from a file; line ignored\n"}));
  }
  for (const common::ConfigEntry& entry : presets.variables) {
    std::string doubt = common::NumericDoubt(entry.name.c_str(), entry.value.c_str());
    if (!doubt.empty()) {
      WriteEscapedError(Concat({"tovra: ", presets.path, ":", std::to_string(entry.line),
                                ": warning: ", entry.name, " ", doubt, "\n"}));
    }
  }
  std::string error;
  if (common::ApplyConfig(presets, store, &error) == 0) return true;
  WriteFaults(error);
  return false;
}
