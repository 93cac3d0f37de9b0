#ifndef TOVRA_SIM_SIMNET_H
#define TOVRA_SIM_SIMNET_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Socket.h"

namespace sim {

/// How long a server waits for each message of a client's dialogue.
constexpr int kClientWaitMs = 5000;
/// How often a server loop looks at the stop flag.
constexpr int kTickMs = 100;

/// The address the servers listen on (network byte order; 127.0.0.1 unless
/// set before they open).
void SetServerAddress(uint32_t address);
uint32_t ServerAddress();

/// Binds a UDP socket to the server address and port (0: any free one). On failure
/// *error says which server could not bind and why.
bool OpenUdp(platform::Socket* socket, const char* server, uint16_t port, std::string* error);
/// Binds a TCP socket to the server address and port; listens unless listen is false.
bool OpenTcp(platform::Socket* socket, const char* server, uint16_t port, std::string* error,
             bool listen = true);
/// The port a socket is bound to (0 when it cannot be read).
uint16_t BoundPort(const platform::Socket& socket);

/// Waits for a connection, looking at the stop flag every tick.
platform::Socket AcceptNext(platform::Socket& listener, platform::Endpoint* peer);

/// Reads one Digital packet from a stream: keeps reading until the header's
/// length field is satisfied, at most `size` bytes, within kClientWaitMs.
/// Returns the packet's length; -1 the peer closed or went quiet, -2 the
/// length field is impossible (below 8 or above size).
long ReadDigitalPacket(platform::Socket& stream, unsigned char* buffer, size_t size);
/// Reads one Toshiba message from a stream, up to and including its zero
/// byte, at most `size` bytes, within kClientWaitMs. Returns its length
/// without the zero byte; -1 the peer closed or went quiet, -2 too long.
long ReadToshibaMessage(platform::Socket& stream, char* buffer, size_t size);
/// Keeps a connection open without answering until the client gives up.
void HoldSilently(platform::Socket& stream);

/// An endpoint as a.b.c.d:port.
std::string EndpointText(const platform::Endpoint& endpoint);

}  // namespace sim

#endif
