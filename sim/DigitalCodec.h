#ifndef TOVRA_SIM_DIGITALCODEC_H
#define TOVRA_SIM_DIGITALCODEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {
namespace digital {

/// Packet types of the Digital protocol.
enum PacketType : uint16_t {
  kProtocolRequest = 1,
  kProtocolResponse = 2,
  kLoginRequest = 3,
  kLoginAuthenticate = 4,
  kLoginResponse = 5,
  kLogoutRequest = 6,
  kLogoutAuthenticate = 7,
  kLogoutResponse = 8,
  kAuthenticateResponse = 9,
  kKeepAliveRequest = 11,
  kKeepAliveReply = 12,
};

/// Parameter types of the Digital protocol.
enum ParamType : uint16_t {
  kProtocolNum = 1,
  kClientVersion = 3,
  kOSName = 4,
  kOSVersion = 5,
  kWord = 6,
  kUserName = 7,
  kClientPort = 8,
  kStatus = 10,
  kDigest = 11,
  kNonce = 12,
  kSequence = 13,
  kHashMethod = 14,
  kLoginPort = 15,
  kLogoutPort = 16,
  kStatusPort = 17,
  kKeepAliveDigest = 19,
  kTimeStamp = 21,
  kLoginHost = 24,
};

/// A packet is at most this long in either direction.
constexpr size_t kMaxPacket = 1024;
constexpr size_t kHeaderSize = 8;
/// Each parameter starts with its type and its length (header included).
constexpr size_t kParamHeaderSize = 4;

/// One parameter of a received packet; value points into the caller's bytes.
struct Param {
  uint16_t type = 0;
  const unsigned char* value = nullptr;
  size_t length = 0;
};

/// A received packet, checked whole before anything is believed: the header
/// length equals the bytes received and every parameter lies inside it.
class Packet {
 public:
  /// false (with *why set) when the bytes are not one well-formed packet.
  /// The bytes must outlive the Packet.
  bool Parse(const unsigned char* data, size_t size, std::string* why);

  uint16_t type() const { return type_; }
  /// The first parameter of that type, or nullptr.
  const Param* Find(uint16_t type) const;
  /// Values of an exact width; false when missing or of another width.
  bool GetU16(uint16_t type, uint16_t* out) const;
  bool GetU32(uint16_t type, uint32_t* out) const;
  bool GetBytes(uint16_t type, unsigned char* out, size_t width) const;
  bool GetText(uint16_t type, std::string* out) const;

 private:
  uint16_t type_ = 0;
  std::vector<Param> params_;
};

/// Builds one packet to send; a parameter that would outgrow kMaxPacket is
/// refused (Add returns false).
class PacketBuilder {
 public:
  explicit PacketBuilder(uint16_t type);
  bool AddU16(uint16_t type, uint16_t value);
  bool AddU32(uint16_t type, uint32_t value);
  bool AddBytes(uint16_t type, const void* value, size_t length);
  bool AddText(uint16_t type, const std::string& text) {
    return AddBytes(type, text.data(), text.size());
  }
  const unsigned char* Data() const { return data_; }
  size_t Length() const { return length_; }

 private:
  unsigned char data_[kMaxPacket];
  size_t length_ = 0;
};

/// The packet type's name for the log.
const char* TypeName(uint16_t type);

/// The digest that the client must send: MD5 over the nonce, the password
/// (hash method 0) or its MD5 (any other method), four bytes (time stamp or
/// sequence number, as sent) and the carrying packet's type, big-endian.
void ExpectedDigest(const unsigned char nonce[16], int hash_method, const std::string& password,
                    const unsigned char four[4], uint16_t packet_type, unsigned char out[16]);

/// 16 bytes as 32 hexadecimal digits.
std::string Hex(const unsigned char* bytes, size_t length);

}  // namespace digital
}  // namespace sim

#endif
