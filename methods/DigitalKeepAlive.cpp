// Answering the status server's Keep-Alive Requests while logged on.
#include <cstring>

#include "methods/CAuthDigital.h"
#include "methods/DigitalCodes.h"
#include "methods/DigitalDigest.h"
#include "platform/Clock.h"
#include "util/ByteWriter.h"

using namespace digital_wire;

int CAuthDigital::DoKA() {
  if (!KeepAliveSocket.IsOpen()) {
    RecordError("Keep-Alive socket is not initialized");
    return -1;
  }
  if (Find("StatusAddress") == nullptr && CheckDNS("Status") != 0) {
    RecordError("Unable to locate StatusAddress");
    return -2;
  }
  char nonce_text[kMaxNonceText + 1];
  short hash_method = 0;
  int sequence = 0;
  char* password = nullptr;
  unsigned char nonce[kNonceSize];
  platform::Endpoint status_server;
  // The address is known here (looked up above); one that is not IPv4 text
  // matches no sender, so no request is answered.
  const int found = ServerEndpoint("Status", &status_server);
  const bool status_known = found == 0;
  // A Nonce the user edited into something else, or a password too long
  // for the digest input, is as good as missing.
  if (found == -1 || Value("Nonce", nonce_text, sizeof nonce_text) != 0 ||
      Value("HashMethod", &hash_method) != 0 || Value("Sequence", &sequence) != 0 ||
      Value("Password", &password) != 0 || !ParseNonce(nonce_text, nonce) ||
      !PasswordFitsDigest(static_cast<uint16_t>(hash_method), password)) {
    RecordError("Required data missing for Keep-Alive");
    return -3;
  }

  // From now on the kernel drops what comes from elsewhere before it can
  // fill the queue; a system without socket filters still has the checks below.
  if (status_known) KeepAliveSocket.AcceptOnlyFrom(status_server.address);

  // Datagrams from elsewhere, or not a request, are dropped until a request
  // is answered: each would otherwise use up an interval. Only what was
  // queued when this call began is looked at, so a flood cannot keep us
  // here with the lock held.
  const long long began = platform::Socket::ArrivalClockNs();
  int outcome = 0;  // 0 nothing came, else the code of the last dropped datagram
  platform::Endpoint from;
  for (int taken = 0;; ++taken) {
    ReceivedLength = 0;
    long rc = taken < platform::Socket::kMostQueued
                  ? KeepAliveSocket.ReceiveArrivedBy(ReceiveBuffer, kPacketSize, &from, began)
                  : platform::Socket::kNothing;
    if (rc == platform::Socket::kNothing) break;
    if (rc < 0) {
      RecordError("An error occured while waiting for Keep-Alive\n");
      return -4;
    }
    Debug("Recieve Packet rc=%ld\n", rc);
    // Only the status server may make us send a digest.
    if (!IsWholePacket(ReceiveBuffer, rc) || !status_known ||
        from.address != status_server.address) {
      RecordError("Keep-Alive packet was not valid");
      outcome = -5;
      continue;
    }
    ReceivedLength = static_cast<int>(rc);
    PrintPacket(ReceiveBuffer);
    if (ReceivedType() != kKeepAliveRequest) {
      RecordError("Keep-Alive packet message type not correct");
      outcome = -6;
      continue;
    }
    outcome = 1;
    break;
  }
  if (outcome == 0) {
    RecordError("Timeout while waiting for Keep-Alive\n");
    return 0;
  }
  if (outcome < 0) return outcome;

  // Counted in 32 bits as on the wire; stored before the reply goes out.
  uint32_t next = static_cast<uint32_t>(sequence) + 1u;
  unsigned char counter[4];
  ByteWriter(counter, sizeof counter).PutU32(next);
  unsigned char digest[kDigestSize];
  if (!BuildDigest(*this, digest, nonce, static_cast<uint16_t>(hash_method), password, counter,
                   kKeepAliveReply)) {
    RecordError("Required data missing for Keep-Alive");
    return -3;
  }
  Set("Sequence", static_cast<int>(next));

  unsigned char zero_status[2] = {0, 0};
  NewPacket(kKeepAliveReply);
  NewParam(kParamStatus, zero_status, sizeof zero_status);
  NewParam(kParamKeepAliveDigest, digest, kDigestSize);
  NewParam(kParamSequence, counter, sizeof counter);
  platform::Endpoint to{from.address, status_server.port};
  if (!SendPacket(KeepAliveSocket, &to)) {
    RecordError("Failed to send Keep-Alive packet");
    return -7;
  }
  RecordError("Keep-Alive packet sent successfully");
  return 0;
}
