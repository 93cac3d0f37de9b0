#ifndef TOVRA_COMMON_SERVERWORDS_H
#define TOVRA_COMMON_SERVERWORDS_H

#include <string>

#include "auth/CAuthentication.h"
#include "platform/Socket.h"

namespace common {

/// A failed exchange in words, naming the server as the store knows it:
/// "daslogout (127.0.0.1:60002) refused the connection (nothing listens
/// there)". A peer the store does not name is "the server". Walks the
/// store's cursor: never while another walk runs.
std::string FaultInWords(CAuthentication* auth, const platform::NetworkFault& fault);

}  // namespace common

#endif
