#ifndef TOVRA_METHODS_CAUTHDIGITAL_H
#define TOVRA_METHODS_CAUTHDIGITAL_H

#include <climits>
#include <cstdint>
#include <cstdio>

#include "auth/CAuthentication.h"
#include "platform/Socket.h"

/// The Digital family: binary type-length-value packets with MD5 challenge
/// digests over TCP (negotiation, login, logout) and UDP (keep-alive).
class CAuthDigital : public CAuthentication {
 public:
  /// Both packet buffers hold one packet of at most this many bytes.
  static constexpr int kPacketSize = 1024;
  static constexpr int kHeaderSize = 8;

  /// Stores the Digital defaults; no keep-alive socket yet.
  CAuthDigital();
  ~CAuthDigital() override;

  /// Opens the keep-alive socket if needed, then the login dialogue
  /// (negotiating the login server first when it is not known): 0, or -1 to -6.
  int Login(const char* username, const char* password) override;
  /// The logout dialogue with the stored user and password: 0, or -1 to -4.
  int Logout() override;
  /// Answers at most one waiting Keep-Alive Request, never waiting for one:
  /// 0 answered or none waiting, or -1 to -7.
  int DoKA() override;

  /// Starts a new packet of `type` in the send buffer. Always 0.
  int NewPacket(short type);
  /// Appends a parameter with `length` value bytes. 0, or -1 when the packet
  /// would outgrow the buffer (nothing is appended).
  int NewParam(short type, const unsigned char* value, short length);
  /// Copies the value of the first parameter of `type` in the received packet
  /// to out (size bytes): 0, or -1 when there is none inside the packet, the
  /// packet or parameter is malformed, or the value is longer than size.
  int GetParam(short type, unsigned char* out, int size);
  /// As GetParam, then a NUL after the value (so size must hold value + 1).
  int GetString(short type, char* out, int size);
  /// The status table's text for a server status code ("Unknown status
  /// code" for one it does not hold).
  static const char* StatusText(short status);
  /// Records the status table's text for a server status code. Always 0.
  int RecordStatusError(short status);
  /// Dumps a packet (the start of either buffer) to the debug log: 0, or -1
  /// when debugging is off.
  int PrintPacket(const unsigned char* packet);
  /// The same dump to any stream (the fuzz targets and tests use it).
  static void DumpPacket(FILE* out, const unsigned char* packet, int available);

  /// Asks the protocol server for the login server: 0, or -1 to -9.
  int NegotiateProtocol();
  /// The challenge-response dialogue: 0 with the last reply in the receive
  /// buffer, or -1 to -10.
  int LoginLogout(int login, short word, const char* username, const char* password);
  /// out = MD5 of the length bytes at in.
  void Hash(unsigned char* out, const unsigned char* in, int length);

  /// Where the value of the first parameter of `type` lies in the received
  /// packet, with the same checks as GetParam but no copy: 0, or -1.
  int FindParam(short type, const unsigned char** value, int* length);
  /// A 16-bit parameter of exactly two bytes, in host order: 0, or -1.
  int GetU16(short type, uint16_t* out);
  /// Whether the `received` bytes of one receive call at data are one whole
  /// packet: a header whose length field (signed 16 bits) is that count.
  static bool IsWholePacket(const unsigned char* data, long received);
  /// The received packet's type; 0 when no valid packet was received.
  uint16_t ReceivedType();

  /// The status of a Protocol Response that refused this login's
  /// negotiation; 0 when the last login met no such refusal.
  int NegotiationStatus;

  unsigned char ReceiveBuffer[kPacketSize];
  /// Bytes of the last valid reception in ReceiveBuffer; 0 when none.
  int ReceivedLength;
  unsigned char SendBuffer[kPacketSize];
  /// UDP socket bound to LocalPort; closed when there is none.
  platform::Socket KeepAliveSocket;

 private:
  /// LoginLogout's steps. The login or logout server's endpoint (the login
  /// server negotiated first when it is not known): 0 with *found as
  /// ServerEndpoint said, or -2.
  int LocateLoginLogoutServer(int login, platform::Endpoint* server, int* found);
  /// The Login or Logout Request in the send buffer: 0, -3 (data missing)
  /// or -6 (too long for a packet).
  int BuildLoginLogoutRequest(int login, short word, const char* username);
  /// Answers the Authenticate Response in the receive buffer with the
  /// digest and waits for the final reply: 0 with it in the receive buffer,
  /// or -8 to -10. Closes the socket.
  int AnswerChallenge(platform::Socket& socket, int login, const char* password,
                      long long timeout_ms);

  /// Sends the packet in the send buffer on a connected socket (or to
  /// address:port when `to` is set), logs the count and the dump: whether the
  /// whole packet went out.
  bool SendPacket(platform::Socket& socket, const platform::Endpoint* to = nullptr);
  /// One reception into the receive buffer, waiting at most timeout_ms, and
  /// the count logged: whether the reception is a whole packet. `from`
  /// receives the sender when given.
  bool ReceivePacket(platform::Socket& socket, long long timeout_ms,
                     platform::Endpoint* from = nullptr);
};

#endif
