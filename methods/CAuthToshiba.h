#ifndef TOVRA_METHODS_CAUTHTOSHIBA_H
#define TOVRA_METHODS_CAUTHTOSHIBA_H

#include "auth/CAuthentication.h"
#include "platform/Socket.h"
#include "platform/SocketIo.h"

/// The Toshiba family: comma-separated text, login over TCP, logout and
/// keep-alive over UDP from one local socket on LocalPort.
class CAuthToshiba : public CAuthentication {
 public:
  /// Messages are built in, and replies received into, this many bytes.
  static constexpr int kMessageSize = 128;

  CAuthToshiba();
  ~CAuthToshiba() override;

  int Login(const char* user, const char* password) override;
  int Logout() override;
  int DoKA() override;
  /// Makes the keep-alive socket on LocalPort unless it exists: 0, -1, -2.
  int InitializeKA();
  /// Whether a reply of `length` bytes begins with the ten characters of
  /// `expected` (replies are recognised by that prefix alone).
  static bool ReplyMatches(const unsigned char* reply, long length, const char* expected);

  /// Kept from its first use until the object is destroyed.
  platform::Socket KeepAliveSocket;
  /// Every connect, send and receive of the dialogues goes through it: the
  /// system's, unless a fuzz target puts its own peer there. Not owned.
  platform::SocketIo* Io;
};

#endif
