// TOVRA: console login client. Reads its options, detects the provider's
// server family, then runs the interactive shell or the command-line mode.
#include <cstdio>
#include <cstring>
#include <new>

#include "app/CheckConfig.h"
#include "app/Detection.h"
#include "app/Globals.h"
#include "app/OneShot.h"
#include "app/Options.h"
#include "app/Presets.h"
#include "methods/Detection.h"
#include "app/Shell.h"
#include "auth/CResolver.h"
#include "app/ShellSignals.h"
#ifdef TOVRA_MULTICALL
#include "ctl/CtlMain.h"
#endif
#include "platform/Secret.h"
#include "platform/Verbose.h"
#include "service/Service.h"

int main(int argc, char** argv) {
#ifdef TOVRA_MULTICALL
  // The router build's one program is also tovra-ctl, by the name of the
  // symbolic link it is called through.
  const char* slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
  const char* name = slash != nullptr ? slash + 1 : argc > 0 ? argv[0] : "";
  if (std::strcmp(name, "tovra-ctl") == 0) return CtlMain(argc, argv);
#endif
  // Every mode may come to hold a password (typed, preset or read for the
  // service): from the start, no core file and no debugger of the same
  // user may read it.
  GuardSecretsFromDumps();
  Options options;
  if (ParseOptions(argc, argv, &options, stderr) != 0) return kUsageStatus;
  // The shell keeps its one-second wait; what runs unattended can wait longer.
  if (options.mode == RunMode::kService || options.mode == RunMode::kLogin ||
      options.mode == RunMode::kLogout || options.mode == RunMode::kStatus) {
    CResolver::SetFallbackTimeout(CResolver::kStepTimeout);
  }
  switch (options.mode) {
    case RunMode::kHelp: PrintHelp(stdout); return 0;
    case RunMode::kVersion: PrintVersion(stdout); return 0;
    case RunMode::kService: {
      service::ServiceOptions service_options;
      if (options.config != nullptr) service_options.config_path = options.config;
      service_options.password_stdin = options.password_stdin;
      service_options.use_syslog = options.syslog;
      if (options.syslog_tag != nullptr) service_options.syslog_tag = options.syslog_tag;
      platform::SetVerbose(options.verbose);
      return service::RunService(service_options);
    }
    case RunMode::kLogin:
    case RunMode::kLogout:
    case RunMode::kStatus: return RunOneShot(options);
    case RunMode::kCheckConfig: return RunCheckConfig(options);
    case RunMode::kShell:
    case RunMode::kCommandLine: break;
  }
  platform::SetVerbose(options.verbose);
  // The presets are read before detection, so that a bad file costs no traffic.
  common::Config presets;
  if (options.config != nullptr && !LoadPresets(options.config, &presets)) return kUsageStatus;

  // --family before the config's Family; either skips the other families.
  const Family* family =
      FindFamily(options.family != nullptr ? options.family : presets.settings.family);
  auth = DetectMethod(family);
  Semaphore = new (std::nothrow) std::mutex;
  if (Semaphore == nullptr) {
    printf("Failed to create Semaphore. Exiting...\n");
    fflush(stdout);
    return -1;
  }
  if (options.mode == RunMode::kShell) {
    if (options.config != nullptr && !ApplyPresets(presets, auth)) return kUsageStatus;
    if (!InstallShellSignals()) fprintf(stderr, "tovra: signals cannot log off in this run\n");
    InteractiveInterface();
  }
  // The echo reads argv[1]: hand it the argument chosen (after "--" too).
  CommandLineInterface(argc - options.echo_index + 1, argv + options.echo_index - 1);
  delete auth;
  auth = nullptr;
  return 0;
}
