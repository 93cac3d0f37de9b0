#ifndef TOVRA_METHODS_DIGITALDIGEST_H
#define TOVRA_METHODS_DIGITALDIGEST_H

#include <cstdint>
#include <string>

class CAuthDigital;

/// Sizes of the Digital challenge and of an MD5 digest.
constexpr int kNonceSize = 16;
constexpr int kDigestSize = 16;
/// The digest input is built in an area of this size.
constexpr int kDigestInputSize = 512;
/// Longest Nonce text that is read back (the 47 characters of our own form
/// and some room for blanks a user may have typed).
constexpr int kMaxNonceText = 51;

/// Whether nonce + password part + 4-byte counter + 2-byte type fits the
/// digest input: always with a hashed password, else up to 490 characters.
bool PasswordFitsDigest(uint16_t hash_method, const char* password);

/// out = MD5(nonce, password or MD5(password), counter (4 bytes, big-endian
/// already), type as 2 bytes big-endian); false, and out untouched, when the
/// password does not fit the digest input (see PasswordFitsDigest).
[[nodiscard]] bool BuildDigest(CAuthDigital& digital, unsigned char* out,
                               const unsigned char* nonce, uint16_t hash_method,
                               const char* password, const unsigned char* counter, short type);

/// The 16 nonce bytes as "%02X" numbers separated by single blanks.
std::string FormatNonce(const unsigned char* nonce);
/// Reads 16 hexadecimal numbers separated by white space (the low 8 bits of
/// each) into nonce: whether the text is exactly that and at most
/// kMaxNonceText characters long.
bool ParseNonce(const char* text, unsigned char* nonce);

#endif
