#ifndef TOVRA_UTIL_BYTEREADER_H
#define TOVRA_UTIL_BYTEREADER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

/// The one bounded reader for wire data (DNS messages, Digital packets,
/// Toshiba replies). Every read checks what remains and reports success or
/// failure; a failed read moves nothing. Big-endian values are assembled from
/// bytes. Invariant: position_ <= size_.
class ByteReader {
 public:
  ByteReader(const unsigned char* data, size_t size) : data_(data), size_(data ? size : 0) {}

  size_t Position() const { return position_; }
  size_t Size() const { return size_; }
  size_t Remaining() const { return size_ - position_; }
  /// The bytes at the current position (Remaining() of them).
  const unsigned char* Here() const { return data_ + position_; }

  /// Moves to an absolute offset; false (and no move) past the end.
  bool Seek(size_t offset) {
    if (offset > size_) return false;
    position_ = offset;
    return true;
  }
  bool Skip(size_t n) {
    if (n > Remaining()) return false;
    position_ += n;
    return true;
  }
  bool ReadU8(uint8_t* out) {
    if (Remaining() < 1) return false;
    *out = data_[position_++];
    return true;
  }
  bool ReadU16(uint16_t* out) {
    if (Remaining() < 2) return false;
    *out = static_cast<uint16_t>((data_[position_] << 8) | data_[position_ + 1]);
    position_ += 2;
    return true;
  }
  bool ReadU32(uint32_t* out) {
    if (Remaining() < 4) return false;
    *out = (static_cast<uint32_t>(data_[position_]) << 24) |
           (static_cast<uint32_t>(data_[position_ + 1]) << 16) |
           (static_cast<uint32_t>(data_[position_ + 2]) << 8) |
           static_cast<uint32_t>(data_[position_ + 3]);
    position_ += 4;
    return true;
  }
  bool ReadBytes(void* out, size_t n) {
    if (n > Remaining()) return false;
    if (n > 0) memcpy(out, data_ + position_, n);
    position_ += n;
    return true;
  }
  /// Whether the next bytes equal `expected` (n bytes); moves nothing.
  bool StartsWith(const void* expected, size_t n) const {
    return n <= Remaining() && memcmp(data_ + position_, expected, n) == 0;
  }

 private:
  const unsigned char* data_;
  size_t size_;
  size_t position_ = 0;
};

#endif
