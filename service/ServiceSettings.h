#ifndef TOVRA_SERVICE_SERVICESETTINGS_H
#define TOVRA_SERVICE_SERVICESETTINGS_H

#include <string>

#include "service/CommonNames.h"

namespace service {

// What the service takes from its config beyond the store's variables, and
// how it words a time: shared by the parts of Service.

/// "7.5 s" under ten seconds, else whole seconds ("40 s").
std::string SecondsText(double seconds);
/// Whole seconds in ms, rounded up (what is left of a wait).
long long CeilSeconds(long long ms);
/// The wait DnsTimeout asks of the resolver, in whole seconds rounded up (0
/// when the key is not set): false when the resolver cannot take it.
bool DnsTimeoutOf(const Config& config, int* seconds, std::string* error);
/// Hands that wait to every resolver made from now on; 0 goes back to
/// TOVRA_DNS_TIMEOUT or the default.
void TakeDnsTimeout(int seconds);
/// Logs the names tovra does not know: taken, but probably not what was meant.
void WarnAboutConfig(const Config& config);
/// Points every resolver made from now on at the config's Domain and
/// NameServer, or its resolv2 file: false, nothing changed, when that gives
/// no name server (waiting does not heal it).
bool TakeResolverSource(const Config& config, std::string* error);
/// TakeResolverSource's fault with nothing taken: "" when it would succeed.
std::string ResolverSourceError(const Config& config);
/// TakeResolverSource once ResolverSourceError found nothing.
void UseResolverSource(const Config& config);
/// Binds every socket made from now on to the config's Device (none when it
/// names none): false when the system does not let this process bind
/// sockets to a device (waiting does not heal it). A device that is missing
/// now is no fault here: DeviceFault tells before each attempt.
bool TakeDevice(const Config& config, std::string* error);
/// Why the bind device cannot carry a login now (missing, no IPv4 address);
/// "" when it can or none is set.
std::string DeviceFault();
/// The config's Username ("" when it sets none).
std::string ConfigUser(const Config& config);
/// The value a store variable of the config ends with; *present whether
/// the config sets it at all.
std::string VariableValue(const Config& config, const std::string& name, bool* present);

}  // namespace service

#endif
