#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "methods/md5c.h"

#ifdef TOVRA_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

std::string Hex(const unsigned char* digest) {
  std::string out;
  char two[3];
  for (int i = 0; i < 16; ++i) {
    snprintf(two, sizeof two, "%02x", digest[i]);
    out += two;
  }
  return out;
}

std::string DigestOf(const void* data, size_t length) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, static_cast<const unsigned char*>(data), static_cast<unsigned>(length));
  unsigned char digest[16];
  MD5Final(digest, &context);
  return Hex(digest);
}

std::string DigestOf(const std::string& s) { return DigestOf(s.data(), s.size()); }

// Bytes that differ from one offset to the next, so that a word decoded from
// the wrong place or in the wrong order changes the digest.
std::vector<unsigned char> Pattern(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + 3);
  return v;
}

TEST(MD5, Rfc1321TestSuite) {
  struct Case {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890"
       "1234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(DigestOf(c.input), c.digest) << '"' << c.input << '"';
}

// Lengths around the block and the padding boundaries: 55 bytes still take
// the bit count in the same block, 56 to 63 need a second block.
TEST(MD5, BlockBoundaries) {
  struct Case {
    size_t length;
    const char* digest;
  } cases[] = {
      {55, "52c0e574e1198de5fe3f8f11440dcb1b"},  {56, "46c9907fc908ee68b1e7b8e71286a518"},
      {63, "a62f6d59e837867693f042f5b8f5a236"},  {64, "7160b8fb5e9e4023d549c3971fbaeead"},
      {65, "70bd662e7aefbda85a0f7244167b7897"},  {127, "acce2474d6cc8302120d09c818d17ef7"},
      {128, "10b2da1a82f16d99a81a7203fe9f02cb"}, {129, "03fefbbcebe2959cf2270241aafe0250"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> data = Pattern(c.length);
    EXPECT_EQ(DigestOf(data.data(), data.size()), c.digest) << c.length << " bytes";
  }
}

TEST(MD5, OneMillionA) {
  std::string million(1000000, 'a');
  EXPECT_EQ(DigestOf(million), "7707d6ae4e027c70eea2a935c2296f21");
}

// Any split of the message over several updates gives the digest of one
// update; the sizes cross the buffered tail in every way (0, partial, exact
// fill, several blocks at once).
TEST(MD5, ChunkedInputEqualsOneCall) {
  std::vector<unsigned char> data = Pattern(1000);
  const std::string whole = DigestOf(data.data(), data.size());
  const std::vector<std::vector<unsigned>> splits = {
      {1}, {0, 3}, {63}, {64}, {65}, {7, 57}, {55, 1, 8}, {200, 0, 129}, {999},
  };
  for (const auto& pattern : splits) {
    MD5_CTX context;
    MD5Init(&context);
    size_t at = 0;
    for (size_t k = 0; at < data.size(); ++k) {
      unsigned n = pattern[k % pattern.size()];
      if (n > data.size() - at) n = static_cast<unsigned>(data.size() - at);
      MD5Update(&context, data.data() + at, n);
      at += n;
      if (k > 100000) break;  // a zero-only pattern would never end
    }
    unsigned char digest[16];
    MD5Final(digest, &context);
    EXPECT_EQ(Hex(digest), whole) << "split starting with " << pattern[0];
  }
}

TEST(MD5, FinalClearsTheContext) {
  MD5_CTX context;
  MD5Init(&context);
  std::vector<unsigned char> data = Pattern(100);  // leaves 36 bytes buffered
  MD5Update(&context, data.data(), static_cast<unsigned>(data.size()));
  unsigned char digest[16];
  MD5Final(digest, &context);
  MD5_CTX zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(memcmp(&context, &zero, sizeof context), 0);
}

TEST(MD5, BitCountCarriesIntoTheHighWord) {
  // 2^29 bytes are 2^32 bits: the low word wraps to 0 and the high word
  // takes the carry. Counted without hashing that much by feeding the count
  // through several updates of a context whose low word is near the top.
  MD5_CTX context;
  memset(&context, 0, sizeof context);
  MD5Init(&context);
  context.count[0] = 0xFFFFFFF8u;  // one byte short of the wrap
  unsigned char byte = 'x';
  MD5Update(&context, &byte, 1);
  EXPECT_EQ(context.count[0], 0u);
  EXPECT_EQ(context.count[1], 1u);
}

#ifdef TOVRA_HAVE_OPENSSL
std::string OpenSSLDigest(const unsigned char* data, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr);
  return size == 16 ? Hex(digest) : std::string("EVP_Digest failed");
}

// Against an independent implementation over many lengths and offsets.
TEST(MD5, AgreesWithOpenSSL) {
  std::vector<unsigned char> data = Pattern(4096 + 17);
  for (size_t length = 0; length <= 300; ++length) {
    for (size_t offset : {size_t{0}, size_t{1}, size_t{3}}) {
      ASSERT_EQ(DigestOf(data.data() + offset, length), OpenSSLDigest(data.data() + offset, length))
          << length << " bytes at offset " << offset;
    }
  }
  EXPECT_EQ(DigestOf(data.data() + 17, 4096), OpenSSLDigest(data.data() + 17, 4096));
}
#endif

}  // namespace
