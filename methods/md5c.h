#ifndef TOVRA_METHODS_MD5C_H
#define TOVRA_METHODS_MD5C_H

#include <cstdint>

/// The MD5 message digest of RFC 1321, with its reference interface.
struct MD5_CTX {
  uint32_t state[4];         // chaining value A, B, C, D
  uint32_t count[2];         // bits hashed so far, modulo 2^64, low word first
  unsigned char buffer[64];  // input not yet processed
};

/// Begins a digest: the initial chaining value and a zero bit count.
void MD5Init(MD5_CTX* context);
/// Adds length bytes to the message (any length, 0 included).
void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int length);
/// Writes the 16-byte digest, then clears the whole context.
void MD5Final(unsigned char digest[16], MD5_CTX* context);

#endif
