#ifndef TOVRA_UTIL_BYTEWRITER_H
#define TOVRA_UTIL_BYTEWRITER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

/// The bounded writer beside ByteReader, for what goes on the wire (DNS
/// queries, Digital packets, the digest input). Every write checks what
/// remains; one that does not fit writes nothing, returns false and leaves
/// the writer failed, so a run of writes can be checked once with Ok().
/// Big-endian values are written byte by byte. Invariant: position_ <= size_.
class ByteWriter {
 public:
  ByteWriter(unsigned char* data, size_t size) : data_(data), size_(data ? size : 0) {}

  size_t Position() const { return position_; }
  size_t Size() const { return size_; }
  size_t Remaining() const { return size_ - position_; }
  /// Whether every write and seek so far fitted.
  bool Ok() const { return ok_; }

  /// Moves to an absolute offset (to fill in a length field written
  /// earlier); false, no move and the writer failed, past the end.
  bool Seek(size_t offset) {
    if (offset > size_) return Fail();
    position_ = offset;
    return true;
  }
  bool PutU8(uint8_t v) {
    if (Remaining() < 1) return Fail();
    data_[position_++] = v;
    return true;
  }
  bool PutU16(uint16_t v) {
    if (Remaining() < 2) return Fail();
    data_[position_] = static_cast<unsigned char>(v >> 8);
    data_[position_ + 1] = static_cast<unsigned char>(v);
    position_ += 2;
    return true;
  }
  bool PutU32(uint32_t v) {
    if (Remaining() < 4) return Fail();
    data_[position_] = static_cast<unsigned char>(v >> 24);
    data_[position_ + 1] = static_cast<unsigned char>(v >> 16);
    data_[position_ + 2] = static_cast<unsigned char>(v >> 8);
    data_[position_ + 3] = static_cast<unsigned char>(v);
    position_ += 4;
    return true;
  }
  bool PutBytes(const void* bytes, size_t n) {
    if (n > Remaining()) return Fail();
    if (n > 0) memcpy(data_ + position_, bytes, n);
    position_ += n;
    return true;
  }

 private:
  bool Fail() {
    ok_ = false;
    return false;
  }

  unsigned char* data_;
  size_t size_;
  size_t position_ = 0;
  bool ok_ = true;
};

#endif
