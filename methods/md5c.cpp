// The MD5 message digest (RFC 1321) behind the reference interface. Words are
// little-endian and decoded byte by byte, so the code is the same on any host;
// compilers turn the decoding into plain loads where the host allows it.
#include "methods/md5c.h"

#include <cstring>

namespace {

constexpr unsigned kBlockSize = 64;
// The length field of the padding starts here within the last block.
constexpr unsigned kLengthOffset = 56;

inline uint32_t Rotate(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t DecodeWord(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void EncodeWord(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// The four auxiliary functions, with the RFC's truth tables. F has one
// operation fewer than the RFC's form. G's two halves have no bit in common,
// so their sum is their union: the compiler adds y & ~z, which does not wait
// for the previous step's result, to the sum early, and the chain through x
// is one AND and one add.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) + (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

#define MD5_STEP(f, a, b, c, d, x, s, t) \
  do {                                   \
    (a) += f((b), (c), (d)) + (x) + (t); \
    (a) = Rotate((a), (s)) + (b);        \
  } while (0)

#ifdef __OPTIMIZE_SIZE__
// The size build runs the 64 steps as one loop over these tables, a quarter
// of the unrolled code: the additive constant of each step (the integer part
// of 2^32 * |sin(i + 1)|) and the rotations, four a round.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr unsigned char kRotation[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
#endif

// Transforms the state with count consecutive 64-byte blocks. The state
// stays in registers from one block to the next: each block depends on the
// last, and a trip through memory would lengthen that chain.
void Transform(uint32_t state[4], const unsigned char* block, size_t count) {
  uint32_t sa = state[0], sb = state[1], sc = state[2], sd = state[3];
  for (; count > 0; --count, block += kBlockSize) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = DecodeWord(block + 4 * i);
    uint32_t a = sa, b = sb, c = sc, d = sd;

#ifdef __OPTIMIZE_SIZE__
    for (unsigned i = 0; i < 64; ++i) {
      const unsigned round = i / 16;
      uint32_t f;
      unsigned word;
      switch (round) {
        case 0:
          f = F(b, c, d);
          word = i;
          break;
        case 1:
          f = G(b, c, d);
          word = (5 * i + 1) % 16;
          break;
        case 2:
          f = H(b, c, d);
          word = (3 * i + 5) % 16;
          break;
        default:
          f = I(b, c, d);
          word = (7 * i) % 16;
          break;
      }
      const uint32_t sum = a + f + x[word] + kSine[i];
      a = d;
      d = c;
      c = b;
      b += Rotate(sum, kRotation[round * 4 + i % 4]);
    }
#else
    MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
    MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
    MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
    MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
    MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
    MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
    MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
    MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
    MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
    MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
    MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

    MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
    MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
    MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
    MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
    MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
    MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
    MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
    MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
    MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
    MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
    MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
    MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
    MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
    MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
    MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
    MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
    MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
    MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
    MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

    MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
    MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
    MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
    MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
    MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
    MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
    MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
    MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
    MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
    MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
    MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);
#endif

    sa += a;
    sb += b;
    sc += c;
    sd += d;
  }
  state[0] = sa;
  state[1] = sb;
  state[2] = sc;
  state[3] = sd;
}

#undef MD5_STEP

}  // namespace

void MD5Init(MD5_CTX* context) {
  context->count[0] = 0;
  context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int length) {
  if (length == 0) return;
  unsigned buffered = (context->count[0] >> 3) & (kBlockSize - 1);
  // The bit count is 64 bits wide across two words: carry the low word's
  // overflow and the length's top three bits into the high word.
  uint32_t bits_low = static_cast<uint32_t>(length) << 3;
  context->count[0] += bits_low;
  if (context->count[0] < bits_low) ++context->count[1];
  context->count[1] += static_cast<uint32_t>(length) >> 29;

  unsigned used = 0;
  if (buffered > 0) {
    unsigned room = kBlockSize - buffered;
    if (length < room) {
      memcpy(context->buffer + buffered, input, length);
      return;
    }
    memcpy(context->buffer + buffered, input, room);
    Transform(context->state, context->buffer, 1);
    used = room;
  }
  // Whole blocks straight from the caller's bytes, without a copy.
  unsigned whole = (length - used) / kBlockSize;
  if (whole > 0) Transform(context->state, input + used, whole);
  used += whole * kBlockSize;
  if (used < length) memcpy(context->buffer, input + used, length - used);
}

void MD5Final(unsigned char digest[16], MD5_CTX* context) {
  unsigned char length_bytes[8];
  EncodeWord(length_bytes, context->count[0]);
  EncodeWord(length_bytes + 4, context->count[1]);

  // One 0x80 byte, then zeros up to 56 modulo 64, then the bit count.
  static const unsigned char kPadding[kBlockSize] = {0x80};
  unsigned buffered = (context->count[0] >> 3) & (kBlockSize - 1);
  unsigned pad =
      buffered < kLengthOffset ? kLengthOffset - buffered : kBlockSize + kLengthOffset - buffered;
  MD5Update(context, kPadding, pad);
  MD5Update(context, length_bytes, sizeof length_bytes);

  for (int i = 0; i < 4; ++i) EncodeWord(digest + 4 * i, context->state[i]);
  // Leave nothing of the message behind in the caller's memory.
  memset(context, 0, sizeof *context);
}
