#ifndef TOVRA_COMMON_RESOLVERSETTINGS_H
#define TOVRA_COMMON_RESOLVERSETTINGS_H

#include <string>

#include "auth/CResolver.h"
#include "common/Config.h"
#include "util/MixedText.h"

namespace common {

/// The resolver file of an installed service when ETC is not set.
constexpr const char* kSystemResolverFile = "/etc/tovra/resolv2";

/// Where a config sends the resolvers: its Domain and NameServer when set,
/// else $ETC/resolv2, and kSystemResolverFile when ETC is not set and
/// system_fallback (the service and the one-shot steps; the shell keeps
/// $ETC/resolv2 alone).
CResolver::Source ResolverSourceOf(const Config& config, bool system_fallback);

/// Reads the source as a look-up would, sending nothing: nothing when it
/// gives a name server, else one line saying what is wrong and how to fix
/// it. Faults of a file do not heal by waiting: the service stops on them.
MixedText ResolverSourceFault(const CResolver::Source& source, const Config& config);

/// Where the resolvers' settings come from, in words ("Domain and NameServer
/// of tovra.conf", "/etc/tovra/resolv2").
std::string ResolverSourceText(const CResolver::Source& source, const Config& config);

}  // namespace common

#endif
