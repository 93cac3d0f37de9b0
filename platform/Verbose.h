#ifndef TOVRA_PLATFORM_VERBOSE_H
#define TOVRA_PLATFORM_VERBOSE_H

namespace platform {

/// Turns on (-v, --verbose) the progress and cause lines that look-ups and
/// connects write to standard error.
void SetVerbose(bool on);

/// Whether those lines are wanted.
bool Verbose();

}  // namespace platform

#endif
