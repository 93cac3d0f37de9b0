/*
 * Reads and writes the typed, length-prefixed packets of the simulated Digital protocol and
 * computes the digest a login is checked against. Parse splits received bytes into a parameter
 * list, which the Get methods search through Find. PacketBuilder works the other way, appending
 * parameters while keeping the header's length field current. Both sides count header bytes in
 * every length they handle.
 */
#include "sim/DigitalCodec.h"

#include <cstdio>
#include <cstring>

#include "methods/md5c.h"
#include "util/ByteReader.h"
#include "util/ByteWriter.h"

namespace sim {
namespace digital {

bool Packet::Parse(const unsigned char* data, size_t size, std::string* why) {
  // Clearing lets one Packet be parsed into again. After a failure the list may hold the
  // parameters read before the bad one, so the result must be checked first.
  params_.clear();
  ByteReader in(data, size);
  uint16_t length = 0;
  if (!in.ReadU16(&type_) || !in.ReadU16(&length) || !in.Skip(4)) {
    *why = "shorter than a header";
    return false;
  }
  // The length field must account for exactly the bytes that arrived.
  if (length != size) {
    *why = "length field " + std::to_string(length) + " but " + std::to_string(size) + " bytes";
    return false;
  }
  while (in.Remaining() > 0) {
    Param p;
    uint16_t plength = 0;
    if (!in.ReadU16(&p.type) || !in.ReadU16(&plength)) {
      *why = "a parameter header is cut off";
      return false;
    }
    // A parameter's length counts its own four header bytes.
    if (plength < kParamHeaderSize || plength - kParamHeaderSize > in.Remaining()) {
      *why = "parameter " + std::to_string(p.type) + " has length " + std::to_string(plength);
      return false;
    }
    // Cannot go below zero after the check above. A length of 4 is a valid empty parameter, and 6
    // leaves two value bytes.
    p.length = plength - kParamHeaderSize;
    // The value is a position in the caller's buffer, not a copy, so data must outlive the use of
    // these parameters.
    p.value = in.Here();
    in.Skip(p.length);
    params_.push_back(p);
  }
  return true;
}

// With duplicates the first one wins. The pointer leads into params_ and is good only until the
// next Parse.
const Param* Packet::Find(uint16_t type) const {
  for (const Param& p : params_) {
    if (p.type == type) return &p;
  }
  return nullptr;
}

bool Packet::GetU16(uint16_t type, uint16_t* out) const {
  const Param* p = Find(type);
  // The width must match exactly; a missing or differently sized parameter leaves *out as it was.
  if (p == nullptr || p->length != 2) return false;
  ByteReader in(p->value, p->length);
  return in.ReadU16(out);
}

bool Packet::GetU32(uint16_t type, uint32_t* out) const {
  const Param* p = Find(type);
  if (p == nullptr || p->length != 4) return false;
  ByteReader in(p->value, p->length);
  return in.ReadU32(out);
}

bool Packet::GetBytes(uint16_t type, unsigned char* out, size_t width) const {
  const Param* p = Find(type);
  if (p == nullptr || p->length != width) return false;
  ByteReader in(p->value, p->length);
  return in.ReadBytes(out, width);
}

bool Packet::GetText(uint16_t type, std::string* out) const {
  const Param* p = Find(type);
  if (p == nullptr) return false;
  // Taken by length, so zero bytes are kept and an empty parameter gives an empty string with
  // true.
  out->assign(reinterpret_cast<const char*>(p->value), p->length);
  return true;
}

PacketBuilder::PacketBuilder(uint16_t type) {
  ByteWriter out(data_, sizeof data_);
  out.PutU16(type);
  // A packet without parameters is thus already complete; AddBytes overwrites this length as it
  // grows.
  out.PutU16(kHeaderSize);
  out.PutU16(0);
  out.PutU16(0);
  length_ = kHeaderSize;
}

bool PacketBuilder::AddBytes(uint16_t type, const void* value, size_t length) {
  // What a parameter that does not fit wrote lies past the packet's length.
  ByteWriter out(data_, kMaxPacket);
  if (!out.Seek(length_) || !out.PutU16(type) ||
      !out.PutU16(static_cast<uint16_t>(length + kParamHeaderSize)) || !out.PutBytes(value, length))
    return false;
  // Moved only once everything fitted, so a refused parameter leaves the packet as it was and a
  // smaller one can still be added.
  length_ = out.Position();
  // The length field sits at offset 2, after the type. A four-byte value raises it by 8, its own
  // header included.
  out.Seek(2);
  out.PutU16(static_cast<uint16_t>(length_));
  return true;
}

bool PacketBuilder::AddU16(uint16_t type, uint16_t value) {
  unsigned char bytes[2];
  ByteWriter(bytes, sizeof bytes).PutU16(value);
  return AddBytes(type, bytes, sizeof bytes);
}

bool PacketBuilder::AddU32(uint16_t type, uint32_t value) {
  unsigned char bytes[4];
  ByteWriter(bytes, sizeof bytes).PutU32(value);
  return AddBytes(type, bytes, sizeof bytes);
}

const char* TypeName(uint16_t type) {
  switch (type) {
    case kProtocolRequest: return "Protocol Request";
    case kProtocolResponse: return "Protocol Response";
    case kLoginRequest: return "Login Request";
    case kLoginAuthenticate: return "Login Authenticate";
    case kLoginResponse: return "Login Response";
    case kLogoutRequest: return "Logout Request";
    case kLogoutAuthenticate: return "Logout Authenticate";
    case kLogoutResponse: return "Logout Response";
    case kAuthenticateResponse: return "Authenticate Response";
    case kKeepAliveRequest: return "Keep-Alive Request";
    case kKeepAliveReply: return "Keep-Alive Reply";
  }
  return "packet of unknown type";
}

namespace {

void Md5(const unsigned char* in, size_t length, unsigned char out[16]) {
  MD5_CTX context;
  memset(&context, 0, sizeof context);
  MD5Init(&context);
  MD5Update(&context, in, static_cast<unsigned int>(length));
  MD5Final(out, &context);
}

}  // namespace

// Hashes nonce, password part, the four bytes and the packet type in that order; both ends must
// join them identically or the digests differ.
void ExpectedDigest(const unsigned char nonce[16], int hash_method, const std::string& password,
                    const unsigned char four[4], uint16_t packet_type, unsigned char out[16]) {
  std::vector<unsigned char> input(nonce, nonce + 16);
  // Any method other than 0 uses the password's 16-byte MD5 in place of its text, making the input
  // 16 + 16 + 4 + 2 = 38 bytes.
  if (hash_method == 0) {
    input.insert(input.end(), password.begin(), password.end());
  } else {
    unsigned char hashed[16];
    Md5(reinterpret_cast<const unsigned char*>(password.data()), password.size(), hashed);
    input.insert(input.end(), hashed, hashed + 16);
  }
  input.insert(input.end(), four, four + 4);
  // The type goes in high byte first whatever the host's byte order: 258 gives 1, then 2.
  input.push_back(static_cast<unsigned char>(packet_type >> 8));
  input.push_back(static_cast<unsigned char>(packet_type));
  Md5(input.data(), input.size(), out);
}

std::string Hex(const unsigned char* bytes, size_t length) {
  std::string out;
  // Room for two digits and the terminator; a byte of 10 becomes "0A", so the result is always
  // twice length.
  char two[3];
  for (size_t i = 0; i < length; ++i) {
    snprintf(two, sizeof two, "%02X", bytes[i]);
    out += two;
  }
  return out;
}

}  // namespace digital
}  // namespace sim
