// The bounded writer for the wire, and the digest input built through it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "methods/CAuthDigital.h"
#include "methods/DigitalDigest.h"
#include "tests/FakeDigitalProvider.h"
#include "util/ByteWriter.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The area starts out as 0xEE so that a byte the writer leaves alone can be told from one it
// wrote. The fields take 1 + 2 + 4 + 2 = 9 of the 12 bytes, and the last 3 must keep the fill.
TEST(ByteWriter, WritesBigEndianFieldsOneAfterAnother) {
  unsigned char area[12];
  memset(area, 0xEE, sizeof area);
  ByteWriter out(area, sizeof area);
  EXPECT_TRUE(out.PutU8(0x01));
  EXPECT_TRUE(out.PutU16(0x0203));
  EXPECT_TRUE(out.PutU32(0x04050607));
  EXPECT_TRUE(out.PutBytes("\x08\x09", 2));
  // A null source is accepted when the length is 0; it neither moves the position nor fails the
  // writer.
  EXPECT_TRUE(out.PutBytes(nullptr, 0));
  EXPECT_EQ(out.Position(), 9u);
  EXPECT_EQ(out.Remaining(), 3u);
  EXPECT_TRUE(out.Ok());
  const Bytes expected = {
      0x01,                    // U8
      0x02, 0x03,              // U16, high byte first
      0x04, 0x05, 0x06, 0x07,  // U32, high byte first
      0x08, 0x09,              // bytes as they are
      0xEE, 0xEE, 0xEE,        // not written
  };
  EXPECT_EQ(Bytes(area, area + sizeof area), expected);
}

TEST(ByteWriter, AWriteThatDoesNotFitWritesNothingAndTheWriterStaysFailed) {
  struct Case {
    const char* what;
    size_t room;  // bytes left when the write comes
    bool (*write)(ByteWriter&);
    bool fits;
  } cases[] = {
      {"U8 in 1", 1, [](ByteWriter& w) { return w.PutU8(0xAB); }, true},
      {"U8 in 0", 0, [](ByteWriter& w) { return w.PutU8(0xAB); }, false},
      {"U16 in 2", 2, [](ByteWriter& w) { return w.PutU16(0xABCD); }, true},
      {"U16 in 1", 1, [](ByteWriter& w) { return w.PutU16(0xABCD); }, false},
      {"U32 in 4", 4, [](ByteWriter& w) { return w.PutU32(0xABCDEF01); }, true},
      {"U32 in 3", 3, [](ByteWriter& w) { return w.PutU32(0xABCDEF01); }, false},
      {"5 bytes in 5", 5, [](ByteWriter& w) { return w.PutBytes("12345", 5); }, true},
      {"5 bytes in 4", 4, [](ByteWriter& w) { return w.PutBytes("12345", 5); }, false},
      {"0 bytes in 0", 0, [](ByteWriter& w) { return w.PutBytes("", 0); }, true},
  };
  for (const Case& c : cases) {
    unsigned char area[8];
    memset(area, 0xEE, sizeof area);
    ByteWriter out(area, sizeof area);
    // Starting at 8 - room leaves just the room the case names. With room 3 the write starts at
    // position 5, where a U32 would need bytes 5 to 8 although the last index is 7.
    ASSERT_TRUE(out.Seek(sizeof area - c.room));
    size_t before = out.Position();
    EXPECT_EQ(c.write(out), c.fits) << c.what;
    EXPECT_EQ(out.Ok(), c.fits) << c.what;
    if (c.fits) continue;
    // Position and contents are both checked, since a U32 that stored three bytes before it
    // noticed the end could still report the old position.
    EXPECT_EQ(out.Position(), before) << c.what;
    EXPECT_EQ(Bytes(area, area + sizeof area), Bytes(sizeof area, 0xEE)) << c.what;
    // Failed stays failed, even after a write that fits.
    ASSERT_TRUE(out.Seek(0));
    // The return value speaks for this one write, while Ok() speaks for the whole sequence. A
    // caller can therefore make several writes and check Ok() once at the end.
    EXPECT_TRUE(out.PutU8(1));
    EXPECT_FALSE(out.Ok()) << c.what;
  }
}

TEST(ByteWriter, SeekMovesWithinTheAreaOnly) {
  unsigned char area[4] = {};
  ByteWriter out(area, sizeof area);
  EXPECT_TRUE(out.Seek(4));  // the end itself
  EXPECT_EQ(out.Remaining(), 0u);
  EXPECT_TRUE(out.Seek(2));
  EXPECT_TRUE(out.PutU16(0x1234));  // a length field filled in afterwards
  EXPECT_TRUE(out.Ok());
  // The U16 written at 2 left the position at 4. A refused seek keeps it there, but it fails the
  // writer just as a write that does not fit does.
  EXPECT_FALSE(out.Seek(5));
  EXPECT_EQ(out.Position(), 4u);
  EXPECT_FALSE(out.Ok());
  EXPECT_EQ(area[2], 0x12);
  EXPECT_EQ(area[3], 0x34);
  ByteWriter none(nullptr, 100);  // no area has no room
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_FALSE(none.PutU8(0));
}

// BuildDigest refuses an input that does not fit instead of trusting its
// callers: the nonce, 490 password bytes, the counter and the type fill the
// 512-byte input exactly.
TEST(BuildDigest, FillsItsInputExactlyAndRefusesOneByteMore) {
  if (!HaveReferenceMD5()) GTEST_SKIP() << "no reference MD5 (neither OpenSSL nor md5sum)";
  const Bytes nonce = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const Bytes counter = {0x00, 0x00, 0x01, 0x02};
  CAuthDigital digital;
  struct Case {
    uint16_t hash_method;
    size_t password_length;
    bool built;
  } cases[] = {{0, 0, true}, {0, 490, true}, {0, 491, false}, {1, 491, true}, {1, 4000, true}};
  // With hash method 0 the sum is 16 + 490 + 4 + 2 = 512, so 491 password bytes would need 513 and
  // are refused. Method 1 accepts 491 and even 4000, so the password length does not limit it in
  // the same way.
  for (const Case& c : cases) {
    std::string password(c.password_length, 'p');
    unsigned char digest[kDigestSize];
    memset(digest, 0xEE, sizeof digest);
    EXPECT_EQ(BuildDigest(digital, digest, nonce.data(), c.hash_method, password.c_str(),
                          counter.data(), 0x0102),
              c.built)
        << c.password_length;
    Bytes got(digest, digest + sizeof digest);
    if (c.built) {
      EXPECT_EQ(got, ExpectedDigest(nonce, static_cast<int16_t>(c.hash_method), password, counter,
                                    0x0102))
          << c.password_length;
    } else {
      // A refused build must leave the caller's digest untouched, which the 0xEE fill makes
      // visible.
      EXPECT_EQ(got, Bytes(kDigestSize, 0xEE)) << "digest written for " << c.password_length;
    }
  }
  unsigned char digest[kDigestSize];
  // A null password is refused, unlike the empty one in the first case, which builds.
  EXPECT_FALSE(BuildDigest(digital, digest, nonce.data(), 0, nullptr, counter.data(), 1));
}

}  // namespace
