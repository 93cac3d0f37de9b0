#ifndef TOVRA_APP_PRESETS_H
#define TOVRA_APP_PRESETS_H

#include "auth/CAuthentication.h"
#include "common/Config.h"

/// Reads the shell's presets file (--config). false after writing each fault
/// (FILE:LINE: what) to standard error. Its warnings go there too, and its
/// Domain and NameServer, when set, become the resolvers' settings.
bool LoadPresets(const char* path, common::Config* presets);

/// Puts the presets into the store as set would, in file order, before the
/// first prompt. A Password line is never taken: it is noted on standard
/// error and skipped. false after writing the lines it could not apply.
bool ApplyPresets(const common::Config& presets, CAuthentication* store);

/// Each warning of the config as a "tovra: warning: " line on standard error.
void WriteConfigWarnings(const common::Config& config);

/// Writes text to standard error with control bytes shown as \xNN, so that
/// names and paths from a file cannot steer the terminal; newlines are kept.
void WriteEscapedError(const std::string& text);

#endif
