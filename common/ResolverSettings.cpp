// Where the resolvers take their name server and domain from: the config's
// two keys, or a resolv2 file.
#include "common/ResolverSettings.h"

#include <cstdlib>
#include <cstring>

#include "auth/LookupReport.h"
#include "platform/Socket.h"
#include "util/Text.h"

namespace common {

CResolver::Source ResolverSourceOf(const Config& config, bool system_fallback) {
  CResolver::Source source;
  const ServiceSettings& s = config.settings;
  if (!s.domain.empty() && !s.name_server.empty()) {
    source.configured = true;
    source.domain = s.domain;
    source.address = s.name_server_address;
    source.port = s.name_server_port;
    source.origin = config.path;
  }
  if (system_fallback) source.fallback_path = kSystemResolverFile;
  return source;
}

MixedText ResolverSourceFault(const CResolver::Source& source, const Config& config) {
  CResolver resolver;
  resolver.ReadSource(source);
  const MixedText lines = ConfigWords(resolver.LastConfig);
  if (lines.empty()) {
    // A socket bound to a device other than loopback reaches no address of
    // this machine: a name server here would only seem silent.
    const std::string& device = config.settings.device;
    if (device == "lo") return MixedText();
    uint8_t first = 0;  // the address's first byte: it is in network order
    std::memcpy(&first, &resolver.ServerAddress, 1);
    if (device.empty() || resolver.ServerAddress == 0xFFFFFFFFu || first != 127) return MixedText();
    return Join({"the name server ", platform::FormatIPv4(resolver.ServerAddress),
                 " is on this machine, which no socket bound to Device ",
                 MixedText::Outside(device), " reaches: name one that ", MixedText::Outside(device),
                 " reaches"});
  }
  // The report's first line, without the program's name and line end.
  const std::string raw = lines.Raw();
  const size_t from = raw.compare(0, 7, "tovra: ") == 0 ? 7 : 0;
  const MixedText line = lines.Slice(from, raw.find('\n'));
  return Join({line, "; or set Domain and NameServer in ",
               config.path.empty() ? MixedText("the config") : MixedText::Outside(config.path)});
}

std::string ResolverSourceText(const CResolver::Source& source, const Config& config) {
  if (source.configured) return "Domain and NameServer of " + config.path;
  const char* etc = getenv("ETC");
  if (etc != nullptr) return std::string(etc) + "/resolv2";
  return source.fallback_path.empty() ? std::string("no resolver file (ETC is not set)")
                                      : source.fallback_path;
}

}  // namespace common
