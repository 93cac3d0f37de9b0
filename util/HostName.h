#ifndef TOVRA_UTIL_HOSTNAME_H
#define TOVRA_UTIL_HOSTNAME_H

/// Limits of a host name that we store or show.
constexpr int kMaxHostNameLength = 253;  // RFC 1035 name of 255 octets on the wire
constexpr int kMaxLabelLength = 63;      // RFC 1035 label limit

/// Whether text is a host name we may store, print and send to a name
/// server: ASCII letters, digits, hyphen, underscore and dots, labels of 1 to
/// 63 characters, at most 253 characters in all, one trailing dot allowed.
bool IsValidHostName(const char* text);

#endif
