#ifndef TOVRA_TESTS_HPSHELL_H
#define TOVRA_TESTS_HPSHELL_H

#include <string>

#include "tests/TovraProcess.h"

/// What the built binary prints first on an HP system.
extern const char kHPShellStart[];

/// Runs the shell of the built binary on an HP system (detection only, so
/// login and logout fail at once without any network) with the given input.
ProcessResult RunHPShell(const std::string& input);

#endif
