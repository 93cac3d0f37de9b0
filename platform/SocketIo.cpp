/*
 * Passes a dialogue's socket calls straight to the Socket given by the caller and hands back its
 * result unchanged. No state is kept here, so a derived class can replace single calls and leave
 * the others real.
 */
#include "platform/SocketIo.h"

namespace platform {

SocketIo::~SocketIo() = default;

int SocketIo::Connect(Socket& socket, uint32_t address, uint16_t port, long long timeout_ms) {
  return socket.Connect(address, port, timeout_ms);
}

long SocketIo::Send(Socket& socket, const void* data, size_t length) {
  return socket.Send(data, length);
}

long SocketIo::SendTo(Socket& socket, const void* data, size_t length, uint32_t address,
                      uint16_t port) {
  return socket.SendTo(data, length, address, port);
}

long SocketIo::ReceiveBy(Socket& socket, void* data, size_t size, Endpoint* from,
                         long long deadline_ms) {
  return socket.ReceiveBy(data, size, from, deadline_ms);
}

int SocketIo::DiscardQueued(Socket& socket) { return socket.DiscardQueued(); }

SocketIo& SystemSocketIo() {
  // Built on the first call and then shared by every caller.
  static SocketIo system;
  return system;
}

}  // namespace platform
