#ifndef TOVRA_PLATFORM_SOCKETIO_H
#define TOVRA_PLATFORM_SOCKETIO_H

#include <cstddef>
#include <cstdint>

#include "platform/Socket.h"

namespace platform {

/// The calls a dialogue makes on its sockets, behind one seam so that a fuzz
/// target can play the peer without a network. Each member does what the
/// Socket member of its name does; the one SystemSocketIo() gives makes
/// exactly those calls.
class SocketIo {
 public:
  virtual ~SocketIo();
  virtual int Connect(Socket& socket, uint32_t address, uint16_t port, long long timeout_ms);
  virtual long Send(Socket& socket, const void* data, size_t length);
  virtual long SendTo(Socket& socket, const void* data, size_t length, uint32_t address,
                      uint16_t port);
  virtual long ReceiveBy(Socket& socket, void* data, size_t size, Endpoint* from,
                         long long deadline_ms);
  virtual int DiscardQueued(Socket& socket);
};

/// The real calls; lives for the whole run.
SocketIo& SystemSocketIo();

}  // namespace platform

#endif
