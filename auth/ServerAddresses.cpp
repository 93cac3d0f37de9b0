// The look-ups and probes that the login methods and the shell share.
#include <cerrno>
#include <cstring>
#include <string>

#include "auth/CAuthentication.h"
#include "auth/CResolver.h"
#include "util/HostName.h"
#include "platform/Socket.h"

namespace {
constexpr int kNameBufferSize = 256;
constexpr int kLoginProbeMs = 1000;  // the probe judges whether a connect is set up within a second
}  // namespace

int CAuthentication::CheckDNS(const char* root) {
  if (root == nullptr) {
    RecordError("Root variable name parameter missing");
    return -1;
  }
  std::string name_var = std::string(root) + "Name";
  std::string address_var = std::string(root) + "Address";
  if (Find(address_var.c_str()) != nullptr) {
    RecordError("Using cached *Address");
    return 0;
  }
  char* host = nullptr;
  if (Value(name_var.c_str(), &host) != 0) {
    RecordError("*Name variable missing");
    return -1;
  }
  CResolver resolver;
  // No answer that says yes or no (silence, a chain that loops or whose
  // link went unanswered) is a failure to resolve, not a missing address.
  if (resolver.Resolve(host) != 0 || resolver.LastVerdict == CResolver::Verdict::kUnanswered) {
    RecordError("Error trying to resolve *Name");
    return -2;
  }
  // Only an address of the name itself (its CNAME chain followed, across
  // answers) counts, and the name stored is the chain's last; only a name
  // that is a plain host name may reach the store (and through list, the
  // terminal).
  const int i = resolver.FirstAddress();
  char owner[kNameBufferSize];
  const unsigned char* rr = i >= 0 ? resolver.GetRR(1, i) : nullptr;
  if (rr != nullptr && resolver.GetName(1, i, owner, sizeof owner) >= 0 && IsValidHostName(owner)) {
    uint32_t address = 0;
    memcpy(&address, rr, sizeof address);  // already in network byte order
    Set(name_var.c_str(), owner);
    if (address != 0) {
      Set(address_var.c_str(), platform::FormatIPv4(address).c_str());
      RecordError("Successfully resolved *Name");
      return 0;
    }
  }
  RecordError("Unable to obtain an address for *Name");
  return -3;
}

int CAuthentication::ServerEndpoint(const char* root, platform::Endpoint* out) {
  if (root == nullptr || out == nullptr) return -1;
  char* address_text = nullptr;
  short port = 0;
  if (Value((std::string(root) + "Address").c_str(), &address_text) != 0 ||
      Value((std::string(root) + "Port").c_str(), &port) != 0) {
    return -1;
  }
  out->port = static_cast<uint16_t>(port);
  return platform::ParseIPv4(address_text, &out->address) ? 0 : -2;
}

int CAuthentication::GetLocalIP() {
  platform::Endpoint test_local;
  const int found = ServerEndpoint("TestLocal", &test_local);
  if (found == -1) {
    RecordError("Required data missing");
    return -1;
  }
  platform::Socket probe = platform::Socket::Udp();
  if (!probe.IsOpen()) {
    RecordError("Unable to allocate socket");
    return -2;
  }
  platform::Endpoint local;
  if (found != 0 || !probe.ConnectDatagram(test_local.address, test_local.port) ||
      !probe.LocalEndpoint(&local)) {
    RecordError("Failed to connect to TestLocalAddress");
    return -3;
  }
  Set("LocalAddress", platform::FormatIPv4(local.address).c_str());
  RecordError("Successfully determined local IP address");
  return 0;
}

int CAuthentication::IsLoggedIn() {
  if (Find("TestLoginAddress") == nullptr && CheckDNS("TestLogin") != 0) {
    RecordError("Could not resolve TestLoginName");
    return -1;
  }
  platform::Endpoint test_login;
  const int found = ServerEndpoint("TestLogin", &test_login);
  if (found == -1) {
    RecordError("Required data missing");
    return kProbeDataMissing;
  }
  platform::Socket probe = platform::Socket::Tcp();
  if (!probe.IsOpen()) {
    RecordError("Could not allocate socket");
    return -3;
  }
  if (!probe.SetNonBlocking(true)) {
    RecordError("Failed to set socket to non-blocking mode");
    return -4;
  }
  if (found != 0) {
    RecordError("Failed to connect to TestAddress");
    return -5;
  }
  // With -v the probe says what became of its connect, as every connect does.
  platform::ConnectNotice notice(test_login.address, test_login.port);
  if (probe.StartConnect(test_login.address, test_login.port) != 0) {
    notice.Done(-1, errno, kLoginProbeMs);
    RecordError("Failed to connect to TestAddress");
    return -5;
  }
  // A refused connection also makes the socket writable: only a connection
  // without a pending error counts as logged in.
  const int ready = probe.WaitWritable(kLoginProbeMs);
  const int pending =
      ready == 1 ? probe.ConnectOutcome(test_login.address, test_login.port) : errno;
  notice.Done(ready == 0 ? -2 : (ready == 1 && pending == 0 ? 0 : -1), pending, kLoginProbeMs);
  if (ready == 1 && pending == 0) {
    RecordError("User is logged in");
    return 0;
  }
  RecordError("User is NOT logged in");
  return kNotLoggedIn;
}
