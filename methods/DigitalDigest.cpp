// The digest that proves the password to the Digital servers, and the text
// form in which the challenge is kept between a login and the keep-alives.
#include "methods/DigitalDigest.h"

#include <cstring>

#include "methods/CAuthDigital.h"
#include "platform/Secret.h"
#include "util/ByteWriter.h"
#include "util/Text.h"

namespace {
constexpr int kCounterSize = 4;
constexpr int kTypeSize = 2;
}  // namespace

bool PasswordFitsDigest(uint16_t hash_method, const char* password) {
  if (password == nullptr) return false;
  // A hashed password adds 16 bytes whatever its length, so the input is 16 + 16 + 4 + 2 = 38
  // bytes.
  if (hash_method != 0) return true;
  return strlen(password) <=
         static_cast<size_t>(kDigestInputSize - kNonceSize - kCounterSize - kTypeSize);
}

bool BuildDigest(CAuthDigital& digital, unsigned char* out, const unsigned char* nonce,
                 uint16_t hash_method, const char* password, const unsigned char* counter,
                 short type) {
  if (password == nullptr) return false;
  unsigned char input[kDigestInputSize];
  ByteWriter in(input, sizeof input);
  in.PutBytes(nonce, kNonceSize);
  size_t password_length = strlen(password);
  if (hash_method == 0) {
    in.PutBytes(password, password_length);
  } else {
    unsigned char hashed[kDigestSize];
    digital.Hash(hashed, reinterpret_cast<const unsigned char*>(password),
                 static_cast<int>(password_length));
    in.PutBytes(hashed, sizeof hashed);
    // This hash alone could stand in for the password in a digest, so it is wiped too.
    WipeSecret(hashed, sizeof hashed);
  }
  in.PutBytes(counter, kCounterSize);
  in.PutU16(static_cast<uint16_t>(type));
  // A password too long for the input makes no digest at all.
  bool built = in.Ok();
  // Only the bytes written are hashed, not the whole area: a 10-character password with method 0
  // gives 16 + 10 + 4 + 2 = 32.
  if (built) digital.Hash(out, input, static_cast<int>(in.Position()));
  WipeSecret(input, sizeof input);
  return built;
}

std::string FormatNonce(const unsigned char* nonce) {
  std::string text;
  // Room for a blank, two digits and the NUL.
  char number[4];
  for (int i = 0; i < kNonceSize; ++i) {
    snprintf(number, sizeof number, i == 0 ? "%02X" : " %02X", nonce[i]);
    text += number;
  }
  return text;
}

namespace {
// Gives -1 for the terminating NUL too, which stops the digit loop in ParseNonce at the end of the
// text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// On failure nonce may already hold the first numbers, so callers must use it only after true.
bool ParseNonce(const char* text, unsigned char* nonce) {
  if (text == nullptr || strlen(text) > static_cast<size_t>(kMaxNonceText)) return false;
  const char* p = text;
  for (int i = 0; i < kNonceSize; ++i) {
    while (IsSpace(*p)) ++p;
    // Text with fewer than 16 numbers fails here, at its end.
    if (HexDigit(*p) < 0) return false;
    unsigned value = 0;
    // Any count of digits is taken, and the mask keeps the last two: "1A2" goes 01, 1A, A2.
    for (; HexDigit(*p) >= 0; ++p)
      value = ((value << 4) | static_cast<unsigned>(HexDigit(*p))) & 0xFFu;
    nonce[i] = static_cast<unsigned char>(value);
    // A number must end at white space or the end of the text, so "1G" is refused.
    if (*p != '\0' && !IsSpace(*p)) return false;
  }
  while (IsSpace(*p)) ++p;
  // A seventeenth number or other trailing text makes the whole nonce invalid.
  return *p == '\0';
}
