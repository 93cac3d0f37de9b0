#include "methods/CAuthToshiba.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "util/ByteReader.h"
#include "platform/Clock.h"
#include "platform/Secret.h"

namespace {
// Single-label host name of the provider's Toshiba authentication server.
constexpr const char* kServerName = "tosauth";
// An address inside the provider's network: the route toward it gives the
// local address that the messages carry.
constexpr const char* kTestLocalAddress = "10.0.0.1";

// Replies are recognised by their first ten bytes only.
constexpr size_t kReplyPrefixLength = 10;
constexpr const char* kLoginAccepted = "01,02,0000";
constexpr const char* kVersionAccepted = "03,01,0000";
constexpr const char* kLoginCompleted = "90,03,0000";
constexpr const char* kLogoutReply = "00,02,0000";

// The length fields are fixed text; the version message's 75 is what the
// servers expect although the message is 33 bytes long.
constexpr const char* kClientVersion = "02,03,0000,00000075,OS2     ,0 ,";
constexpr const char* kLoginCompletion = "03,02,0000,00000021,";

// Fixed bytes of the login request around the two credentials: 20 of header,
// the two commas after them, 17 of local address and 9 of client name, and
// the terminating zero byte.
constexpr size_t kLoginRequestFixed = 20 + 2 + 17 + 9 + 1;
// A credential field is padded to at least this many characters.
constexpr size_t kCredentialMinWidth = 8;

size_t PaddedWidth(const char* field) {
  size_t n = strlen(field);
  return n < kCredentialMinWidth ? kCredentialMinWidth : n;
}

/// The bytes to send, zero byte included, of a message that snprintf wrote
/// as `n` characters into `size` bytes; 0 when it did not fit.
size_t SendLength(int n, size_t size) {
  // The zero byte is sent too, so the text must leave room for it.
  if (n < 0 || static_cast<size_t>(n) >= size) return 0;
  return static_cast<size_t>(n) + 1;
}

}  // namespace

bool CAuthToshiba::ReplyMatches(const unsigned char* reply, long length, const char* expected) {
  if (reply == nullptr || expected == nullptr || length <= 0) return false;
  ByteReader reader(reply, static_cast<size_t>(length));
  return reader.StartsWith(expected, kReplyPrefixLength);
}

CAuthToshiba::CAuthToshiba() : Io(&platform::SystemSocketIo()) {
  MethodType = kToshiba;
  Set("TestName", kServerName);
  Set("LoginName", kServerName);
  Set("LoginPort", 7283);
  Set("LogoutName", kServerName);
  Set("LogoutPort", 6284);
  Set("LogoutTimeout", 5);
  Set("TestLocalAddress", kTestLocalAddress);
  Set("TestLocalPort", 6284);
  Set("KeepAliveInterval", 900);
  Set("KeepAliveName", kServerName);
  Set("KeepAlivePort", 6284);
  Set("LocalPort", 6285);
}

// The keep-alive socket closes with its handle.
CAuthToshiba::~CAuthToshiba() = default;

int CAuthToshiba::Login(const char* user, const char* password) {
  if (user == nullptr || password == nullptr) {
    RecordError("Username and/or Password missing on login");
    return -1;
  }
  // The request must fit its 128-byte buffer whole: credentials are never cut.
  if (kLoginRequestFixed + PaddedWidth(user) + PaddedWidth(password) > kMessageSize) {
    RecordError("Username and/or Password too long for the login request");
    return -1;
  }
  if (GetLocalIP() != 0 || CheckDNS("Login") != 0) {
    RecordError("Could not determine local IP address");
    return -2;
  }
  char* local_address = nullptr;
  platform::Endpoint server;
  const int found = ServerEndpoint("Login", &server);
  if (Value("LocalAddress", &local_address) != 0 || found == -1) {
    RecordError("Required data missing");
    return -3;
  }
  char message[kMessageSize];
  // The request carries the password in clear: wiped on every way out.
  struct Wiped {
    char* data;
    ~Wiped() { WipeSecret(data, kMessageSize); }
  } wiped{message};
  size_t request_length =
      SendLength(snprintf(message, sizeof message, "01,01,0000,00000065,%-8s,%-8s,%-16s,WIN-95  ,",
                          user, password, local_address),
                 sizeof message);
  // A local address that is not dotted-decimal text would not fit the message.
  if (request_length == 0) {
    RecordError("Required data missing");
    return -3;
  }

  platform::Socket connection = platform::Socket::Tcp();
  if (!connection.IsOpen()) {
    RecordError("Failed to allocate socket");
    return -4;
  }
  const long long timeout_ms = ServerTimeoutMs();
  if (found != 0 || Io->Connect(connection, server.address, server.port, timeout_ms) != 0) {
    RecordError("Failed to connect to login server");
    return -5;
  }

  unsigned char reply[kMessageSize];
  // One bounded receive: a silent server counts as a failed receive.
  auto receive = [&]() -> long {
    return Io->ReceiveBy(connection, reply, sizeof reply, nullptr,
                         platform::MonotonicMs() + timeout_ms);
  };

  long sent = Io->Send(connection, message, request_length);
  long received = sent > 0 ? receive() : -1;
  if (received <= 0) {
    RecordError("Error sending to / recieving from login server");
    return -6;
  }
  if (!ReplyMatches(reply, received, kLoginAccepted)) {
    RecordError("Bad Username or Password");
    return -6;
  }

  // Failures of these exchanges leave no reply, which does not match.
  received = Io->Send(connection, kClientVersion, strlen(kClientVersion) + 1) > 0 ? receive() : -1;
  if (!ReplyMatches(reply, received, kVersionAccepted)) {
    RecordError("Login server refused login client version");
    return -7;
  }
  received =
      Io->Send(connection, kLoginCompletion, strlen(kLoginCompletion) + 1) > 0 ? receive() : -1;
  if (!ReplyMatches(reply, received, kLoginCompleted)) {
    RecordError("Login failed");
    return -8;
  }
  RecordError("Login successful");
  return 0;
}

int CAuthToshiba::Logout() {
  if (CheckDNS("Logout") != 0) {
    RecordError("Unable to determine LogoutAddress");
    return -1;
  }
  if (Find("LocalAddress") == nullptr && GetLocalIP() != 0) {
    RecordError("Unable to determine LocalAddress");
    return -2;
  }
  char* local_address = nullptr;
  platform::Endpoint server;
  int logout_timeout = 0;
  const int found = ServerEndpoint("Logout", &server);
  if (Value("LocalAddress", &local_address) != 0 || found == -1 ||
      Value("LogoutTimeout", &logout_timeout) != 0) {
    RecordError("Required data missing on logout");
    return -3;
  }
  char message[kMessageSize];
  size_t length =
      SendLength(snprintf(message, sizeof message, "00,01,0000,00000038,%-16s,", local_address),
                 sizeof message);
  // A LocalAddress set by hand to a long text would not fit the message.
  if (length == 0) {
    RecordError("Required data missing on logout");
    return -3;
  }
  if (!KeepAliveSocket.IsOpen() && InitializeKA() != 0) {
    RecordError("Unable to allocate local UDP socket");
    return -4;
  }
  // A reply queued before the request went out (stale, or planted) must
  // never be taken for the answer to it.
  Io->DiscardQueued(KeepAliveSocket);
  if (found != 0 || Io->SendTo(KeepAliveSocket, message, length, server.address, server.port) !=
                        static_cast<long>(length)) {
    RecordError("Error sending logout packet");
    return -5;
  }

  // LogoutTimeout seconds in all, however many other datagrams come.
  const long long deadline =
      platform::MonotonicMs() + static_cast<long long>(logout_timeout) * 1000;
  unsigned char reply[kMessageSize];
  for (;;) {
    platform::Endpoint from;
    long received = Io->ReceiveBy(KeepAliveSocket, reply, sizeof reply, &from, deadline);
    if (received == platform::Socket::kNothing) {
      RecordError("Error or timeout waiting for logout response");
      return -6;
    }
    if (received < 0) {
      RecordError("Error recieving logout response");
      return -7;
    }
    // Only the logout server's answer counts; anything else is dropped and
    // the wait goes on within the same bound.
    if (from.address != server.address) continue;
    if (!ReplyMatches(reply, received, kLogoutReply)) {
      RecordError("Logout failed");
      return -8;
    }
    RecordError("Logout successful");
    return 0;
  }
}

int CAuthToshiba::DoKA() {
  if (CheckDNS("KeepAlive") != 0) {
    RecordError("Unable to determine KeepAliveAddress");
    return -1;
  }
  // Without an earlier login there is no local address to report.
  if (Find("LocalAddress") == nullptr || GetLocalIP() != 0) {
    RecordError("Unable to determine local IP address");
    return -2;
  }
  char* local_address = nullptr;
  platform::Endpoint server;
  const int found = ServerEndpoint("KeepAlive", &server);
  if (Value("LocalAddress", &local_address) != 0 || found == -1) {
    RecordError("Required data missing for KeepAlive");
    return -3;
  }
  char message[kMessageSize];
  size_t length =
      SendLength(snprintf(message, sizeof message, "99,03,0000,00000038,%-16s,", local_address),
                 sizeof message);
  // GetLocalIP has just written dotted-decimal text; this only guards the buffer.
  if (length == 0) {
    RecordError("Required data missing for KeepAlive");
    return -3;
  }
  if (!KeepAliveSocket.IsOpen() && InitializeKA() != 0) {
    RecordError("Unable to allocate local UDP socket");
    return -4;
  }
  if (found != 0 || Io->SendTo(KeepAliveSocket, message, length, server.address, server.port) !=
                        static_cast<long>(length)) {
    RecordError("Error sending KeepAlive packet");
    return -4;
  }
  RecordError("KeepAlive packet sent successfully");
  return 0;
}

int CAuthToshiba::InitializeKA() {
  if (KeepAliveSocket.IsOpen()) {
    RecordError("Using existing local UDP socket");
    return 0;
  }
  platform::Socket fresh = platform::Socket::Udp();
  if (!fresh.IsOpen()) {
    RecordError("Failed to allocate local UDP socket");
    return -1;
  }
  short port = 0;
  if (Value("LocalPort", &port) != 0) port = 0;  // the system picks one
  // On failure the new socket closes here and there is still none.
  if (!fresh.Bind(static_cast<uint16_t>(port))) {
    RecordError("Failed to bind local UDP socket to port");
    return -2;
  }
  KeepAliveSocket = std::move(fresh);
  RecordError("Initialization of local UDP socket successful");
  return 0;
}
