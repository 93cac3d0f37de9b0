#include "sim/SimNet.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "util/ByteReader.h"
#include "platform/Clock.h"
#include "sim/Provider.h"

namespace sim {

namespace {

uint32_t server_address = 0;

bool Fail(const char* server, const char* kind, uint16_t port, std::string* error) {
  *error = std::string("cannot open the ") + server + " server on " +
           platform::FormatIPv4(ServerAddress()) + " " + kind + " port " + std::to_string(port) +
           ": " + strerror(errno);
  return false;
}

/// Reads more bytes into buffer[have..size) until `done` says enough, the
/// peer closes, or the deadline passes. Returns the new count, -1 when the
/// peer closed or went quiet, -2 when the buffer filled first.
template <typename Done>
long ReadUntil(platform::Socket& stream, unsigned char* buffer, size_t size, Done done) {
  long long deadline = platform::MonotonicMs() + kClientWaitMs;
  size_t have = 0;
  while (!done(have)) {
    if (have >= size) return -2;
    if (Stopping()) return -1;
    long long now = platform::MonotonicMs();
    if (now >= deadline) return -1;
    // A tick at a time, so that a stop is seen; a readiness that came to
    // nothing is no closed peer.
    long got = stream.ReceiveBy(buffer + have, size - have, nullptr,
                                deadline - now < kTickMs ? deadline : now + kTickMs);
    if (got == platform::Socket::kNothing) continue;
    if (got <= 0) return -1;
    have += static_cast<size_t>(got);
  }
  return static_cast<long>(have);
}

}  // namespace

void SetServerAddress(uint32_t address) { server_address = address; }

uint32_t ServerAddress() {
  return server_address != 0 ? server_address : platform::LoopbackAddress();
}

bool OpenUdp(platform::Socket* socket, const char* server, uint16_t port, std::string* error) {
  *socket = platform::Socket::Udp();
  // No SO_REUSEADDR here: for UDP it would let two servers share a port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ServerAddress();
  address.sin_port = htons(port);
  if (!socket->IsOpen() ||
      bind(socket->Fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Fail(server, "UDP", port, error);
  }
  return true;
}

bool OpenTcp(platform::Socket* socket, const char* server, uint16_t port, std::string* error,
             bool listen) {
  *socket = platform::Socket::Tcp();
  if (!socket->IsOpen() || !socket->BindAddress(ServerAddress(), port) ||
      (listen && !socket->Listen())) {
    return Fail(server, "TCP", port, error);
  }
  return true;
}

uint16_t BoundPort(const platform::Socket& socket) {
  platform::Endpoint local;
  return socket.LocalEndpoint(&local) ? local.port : 0;
}

platform::Socket AcceptNext(platform::Socket& listener, platform::Endpoint* peer) {
  while (!Stopping()) {
    platform::Socket connection = listener.Accept(kTickMs, peer);
    if (connection.IsOpen()) return connection;
  }
  return platform::Socket();
}

long ReadDigitalPacket(platform::Socket& stream, unsigned char* buffer, size_t size) {
  bool impossible = false;
  long got = ReadUntil(stream, buffer, size, [&](size_t have) {
    uint16_t length = 0;
    ByteReader header(buffer, have);
    // The length field is the packet's third and fourth byte.
    if (!header.Skip(2) || !header.ReadU16(&length)) return false;
    if (length < 8 || length > size) {
      impossible = true;
      return true;
    }
    return have >= length;
  });
  if (impossible) return -2;
  if (got < 0) return -1;
  uint16_t length = 0;
  ByteReader header(buffer, static_cast<size_t>(got));
  header.Skip(2);
  header.ReadU16(&length);
  return length;
}

long ReadToshibaMessage(platform::Socket& stream, char* buffer, size_t size) {
  unsigned char* bytes = reinterpret_cast<unsigned char*>(buffer);
  long got = ReadUntil(stream, bytes, size,
                       [&](size_t have) { return have > 0 && memchr(bytes, 0, have) != nullptr; });
  if (got < 0) return got;
  return static_cast<long>(strlen(buffer));
}

void HoldSilently(platform::Socket& stream) {
  // Two minutes is longer than any client bound; then the slot is freed.
  long long deadline = platform::MonotonicMs() + 120000;
  unsigned char sink[256];
  while (!Stopping() && platform::MonotonicMs() < deadline) {
    long got = stream.ReceiveBy(sink, sizeof sink, nullptr, platform::MonotonicMs() + kTickMs);
    if (got != platform::Socket::kNothing && got <= 0) return;
  }
}

std::string EndpointText(const platform::Endpoint& endpoint) {
  return platform::FormatIPv4(endpoint.address) + ":" + std::to_string(endpoint.port);
}

}  // namespace sim
