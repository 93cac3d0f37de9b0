// The Digital packet: an 8-byte header (type, whole length, two zero words)
// followed by type-length-value parameters, all numbers big-endian. Here are
// building, searching, the dump, the status texts and the one way in which a
// packet is sent and received.
#include <cstring>

#include "methods/CAuthDigital.h"
#include "platform/Clock.h"
#include "util/ByteReader.h"
#include "util/ByteWriter.h"

namespace {

constexpr int kParamHeaderSize = 4;  // type and length of a parameter
constexpr int kLengthOffset = 2;     // where the header keeps the packet length

struct StatusText {
  short code;
  const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {0, "Transaction was successful"},
    {1, "Username was not found"},
    {2, "Password was not correct"},
    {3, "Account has been disabled"},
    {4, "User has been disabled"},
    {100, "User already logged in"},
    {101, "Login retry limit exceeded"},
    {102, "Login client out of date"},
    {103, "Login client verion is not valid"},
    {200, "Already disconnected"},
    {201, "Logout retry limit exceeded"},
    {300, "Client is out of date"},
    {301, "Client version is not valid"},
    {302, "Protocol negotiation failed"},
    {500, "Unknown error"},
    {501, "This server can't perform username validation"},
    {502, "This server can't perform password validation"},
};

// The length field of a packet that we built ourselves.
uint16_t BuiltLength(const unsigned char* packet) {
  return static_cast<uint16_t>((packet[kLengthOffset] << 8) | packet[kLengthOffset + 1]);
}

}  // namespace

int CAuthDigital::NewPacket(short type) {
  ByteWriter out(SendBuffer, kPacketSize);
  out.PutU16(static_cast<uint16_t>(type));
  out.PutU16(kHeaderSize);
  out.PutU16(0);
  out.PutU16(0);
  return 0;
}

int CAuthDigital::NewParam(short type, const unsigned char* value, short length) {
  if (length < 0 || (length > 0 && value == nullptr)) return -1;
  int at = BuiltLength(SendBuffer);
  // The whole packet must fit the send buffer (and so its 16-bit length);
  // what a parameter that does not fit wrote lies past the packet's length.
  ByteWriter out(SendBuffer, kPacketSize);
  if (!out.Seek(static_cast<size_t>(at)) || !out.PutU16(static_cast<uint16_t>(type)) ||
      !out.PutU16(static_cast<uint16_t>(length + kParamHeaderSize)) ||
      !out.PutBytes(value, static_cast<size_t>(length)))
    return -1;
  uint16_t built = static_cast<uint16_t>(out.Position());
  out.Seek(kLengthOffset);
  out.PutU16(built);
  return 0;
}

int CAuthDigital::FindParam(short type, const unsigned char** value, int* length) {
  int received =
      ReceivedLength < 0 ? 0 : (ReceivedLength > kPacketSize ? kPacketSize : ReceivedLength);
  ByteReader header(ReceiveBuffer, static_cast<size_t>(received));
  uint16_t packet_type = 0, packet_length = 0;
  if (!header.ReadU16(&packet_type) || !header.ReadU16(&packet_length)) return -1;
  // Only the bytes of this packet count: none before its parameters, and
  // none beyond what this reception delivered (stale bytes of a longer one).
  if (packet_length < kHeaderSize || packet_length > received) return -1;
  ByteReader packet(ReceiveBuffer, packet_length);
  packet.Seek(kHeaderSize);
  while (packet.Remaining() > 0) {
    uint16_t param_type = 0, param_length = 0;
    if (!packet.ReadU16(&param_type) || !packet.ReadU16(&param_length)) return -1;
    // A length below its own header would stand the walk still.
    if (param_length < kParamHeaderSize) return -1;
    size_t value_length = param_length - kParamHeaderSize;
    // A value that runs past the packet's end is not a parameter of it.
    if (value_length > packet.Remaining()) return -1;
    if (param_type == static_cast<uint16_t>(type)) {
      *value = packet.Here();
      *length = static_cast<int>(value_length);
      return 0;
    }
    packet.Skip(value_length);
  }
  return -1;
}

int CAuthDigital::GetParam(short type, unsigned char* out, int size) {
  const unsigned char* value = nullptr;
  int length = 0;
  if (out == nullptr || FindParam(type, &value, &length) != 0) return -1;
  if (length > size) return -1;  // the caller's area is sized by the parameter's width
  if (length > 0) memcpy(out, value, static_cast<size_t>(length));
  return 0;
}

int CAuthDigital::GetString(short type, char* out, int size) {
  const unsigned char* value = nullptr;
  int length = 0;
  if (out == nullptr || FindParam(type, &value, &length) != 0) return -1;
  if (length >= size) return -1;  // the text and its NUL must fit
  if (length > 0) memcpy(out, value, static_cast<size_t>(length));
  out[length] = '\0';
  return 0;
}

int CAuthDigital::GetU16(short type, uint16_t* out) {
  const unsigned char* value = nullptr;
  int length = 0;
  // A 16-bit field is exactly two bytes; anything else is not that field.
  if (FindParam(type, &value, &length) != 0 || length != 2) return -1;
  ByteReader reader(value, 2);
  return reader.ReadU16(out) ? 0 : -1;
}

const char* CAuthDigital::StatusText(short status) {
  for (const auto& entry : kStatusTexts) {
    if (entry.code == status) return entry.text;
  }
  return "Unknown status code";
}

int CAuthDigital::RecordStatusError(short status) {
  RecordError(StatusText(status));
  return 0;
}

int CAuthDigital::PrintPacket(const unsigned char* packet) {
  if (packet == nullptr) return -1;
  if (Debug("Packet Data\n\n") < 0) return -1;
  // Both buffers are kPacketSize bytes; of the received one only what the
  // last reception delivered is the packet.
  int available = packet == ReceiveBuffer ? ReceivedLength : kPacketSize;
  DumpPacket(LogFile, packet, available);
  fflush(LogFile);
  return 0;
}

void CAuthDigital::DumpPacket(FILE* out, const unsigned char* packet, int available) {
  if (out == nullptr || packet == nullptr || available < 0) return;
  ByteReader header(packet, static_cast<size_t>(available));
  uint16_t type = 0, length = 0;
  bool have_header = header.ReadU16(&type) && header.ReadU16(&length);
  // The dump never reaches past the packet or past the bytes at hand.
  size_t end = have_header && length < available ? length : static_cast<size_t>(available);
  ByteReader packet_bytes(packet, end);
  uint8_t byte = 0;
  while (packet_bytes.ReadU8(&byte)) fprintf(out, "%02X", byte);
  fprintf(out, "\n\n");
  fprintf(out, "Packet Type: %d\n", type);
  fprintf(out, "Packet Length: %d\n", static_cast<int16_t>(length));
  if (packet_bytes.Seek(kHeaderSize)) {  // a packet shorter than its header has no parameters
    while (packet_bytes.Remaining() > 0) {
      uint16_t param_type = 0, param_length = 0;
      if (!packet_bytes.ReadU16(&param_type) || !packet_bytes.ReadU16(&param_length)) break;
      fprintf(out, "\tType: %d\n", param_type);
      fprintf(out, "\tLength: %d\n", param_length);
      size_t value_length = param_length < kParamHeaderSize ? 0 : param_length - kParamHeaderSize;
      if (value_length > packet_bytes.Remaining()) value_length = packet_bytes.Remaining();
      fprintf(out, "\t\t0x");
      for (size_t i = 0; i < value_length && packet_bytes.ReadU8(&byte); ++i)
        fprintf(out, "%02X", byte);
      fprintf(out, "\n");
      // A length below its own header cannot be walked past.
      if (param_length < kParamHeaderSize) break;
    }
  }
  fprintf(out, "\n");
}

bool CAuthDigital::SendPacket(platform::Socket& socket, const platform::Endpoint* to) {
  size_t length = BuiltLength(SendBuffer);
  long rc = to == nullptr ? socket.Send(SendBuffer, length)
                          : socket.SendTo(SendBuffer, length, to->address, to->port);
  Debug("Send Packet rc=%ld\n", rc);
  PrintPacket(SendBuffer);
  return rc == static_cast<long>(length);
}

bool CAuthDigital::ReceivePacket(platform::Socket& socket, long long timeout_ms,
                                 platform::Endpoint* from) {
  ReceivedLength = 0;
  long rc =
      socket.ReceiveBy(ReceiveBuffer, kPacketSize, from, platform::MonotonicMs() + timeout_ms);
  if (rc == platform::Socket::kNothing) {
    Debug("No packet within %lld seconds\n", timeout_ms / 1000);
    Debug("Recieve Packet rc=%d\n", -1);
    return false;
  }
  Debug("Recieve Packet rc=%ld\n", rc);
  if (!IsWholePacket(ReceiveBuffer, rc)) return false;
  ReceivedLength = static_cast<int>(rc);
  return true;
}

bool CAuthDigital::IsWholePacket(const unsigned char* data, long received) {
  // The type and the length field must have arrived before the length can be
  // believed (else it would be read from an earlier packet's bytes), and the
  // length must account for exactly the bytes this one call returned. A
  // shorter length than a header is a packet without parameters.
  constexpr long kTypeAndLength = 4;
  if (data == nullptr || received < kTypeAndLength || received > kPacketSize) return false;
  ByteReader header(data, static_cast<size_t>(received));
  uint16_t type = 0, length = 0;
  if (!header.ReadU16(&type) || !header.ReadU16(&length)) return false;
  return static_cast<int16_t>(length) == received;
}

uint16_t CAuthDigital::ReceivedType() {
  ByteReader reader(ReceiveBuffer, static_cast<size_t>(ReceivedLength > 0 ? ReceivedLength : 0));
  uint16_t type = 0;
  return reader.ReadU16(&type) ? type : 0;
}
