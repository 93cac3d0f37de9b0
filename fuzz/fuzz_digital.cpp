// Fuzz target: a received Digital packet.
//
// Input: one control byte, then the datagram (at most the 1024 bytes one
// receive takes). Control bit 0 writes the datagram's size into its length
// field, as every packet that passes the reception check has it; without it
// the header stays as it came. The datagram goes through the reception and
// Keep-Alive Request checks, then, as the receive buffer's content, through
// GetParam, GetString and GetU16 for every parameter type with caller areas
// of every width, and through the dump (PrintPacket and DumpPacket) into a
// memory stream. The receive buffer behind the datagram is poisoned.
#include <iterator>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "methods/CAuthDigital.h"

namespace {

constexpr short kKeepAliveRequest = 11;
// Parameter types of the protocol, the unknown ones around them, and the
// extremes of the 16-bit field.
constexpr short kTypes[] = {-1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,     12,     13,
                            14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 0x7FFF, -0x8000};
// Caller areas: none, too small, the widths of the parameter table, a text.
constexpr int kSizes[] = {0, 1, 2, 4, 16, 1024};

void CheckParams(CAuthDigital* d) {
  // One area of exactly each size, reused for every type.
  std::unique_ptr<unsigned char[]> outs[std::size(kSizes)];
  std::unique_ptr<char[]> texts[std::size(kSizes)];
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    outs[i].reset(new unsigned char[static_cast<size_t>(kSizes[i])]);
    texts[i].reset(new char[static_cast<size_t>(kSizes[i])]);
  }
  const unsigned char* begin = d->ReceiveBuffer;
  const unsigned char* end = d->ReceiveBuffer + d->ReceivedLength;
  for (short type : kTypes) {
    const unsigned char* value = nullptr;
    int length = -1;
    int found = d->FindParam(type, &value, &length);
    if (found == 0) {
      FUZZ_CHECK(length >= 0 && value >= begin + CAuthDigital::kHeaderSize &&
                 value + length <= end);
      // Touch the value: a parameter that reaches past the datagram hits
      // the poisoned tail.
      unsigned sum = 0;
      for (int i = 0; i < length; ++i) sum += value[i];
      (void)sum;
    }
    for (size_t i = 0; i < std::size(kSizes); ++i) {
      int size = kSizes[i];
      unsigned char* out = outs[i].get();
      int got = d->GetParam(type, size > 0 ? out : nullptr, size);
      FUZZ_CHECK(got == (found == 0 && size > 0 && length <= size ? 0 : -1));
      if (got == 0 && length > 0) FUZZ_CHECK(memcmp(out, value, static_cast<size_t>(length)) == 0);
      if (size == 0) continue;
      char* text = texts[i].get();
      got = d->GetString(type, text, size);
      FUZZ_CHECK(got == (found == 0 && length < size ? 0 : -1));
      if (got == 0) FUZZ_CHECK(text[length] == '\0');
    }
    uint16_t number = 0;
    FUZZ_CHECK((d->GetU16(type, &number) == 0) == (found == 0 && length == 2));
  }
}

/// The dump, into a memory stream; checks that the hexadecimal line covers no
/// more than the bytes at hand.
void CheckDump(const unsigned char* packet, int available) {
  char* text = nullptr;
  size_t text_size = 0;
  FILE* stream = open_memstream(&text, &text_size);
  if (stream == nullptr) return;
  CAuthDigital::DumpPacket(stream, packet, available);
  fclose(stream);
  const char* newline = static_cast<const char*>(memchr(text, '\n', text_size));
  FUZZ_CHECK(newline != nullptr);
  FUZZ_CHECK(newline - text <= 2 * available && (newline - text) % 2 == 0);
  free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::unique_ptr<uint8_t[]> input = fuzz::Copy(data, size);
  uint8_t control = input[0];
  size_t length = size - 1;
  if (length > static_cast<size_t>(CAuthDigital::kPacketSize)) length = CAuthDigital::kPacketSize;
  // The datagram alone, in a heap area of exactly its size.
  std::unique_ptr<uint8_t[]> datagram = fuzz::Copy(input.get() + 1, length);
  if ((control & 1) && length >= 4) {
    datagram[2] = static_cast<uint8_t>(length >> 8);
    datagram[3] = static_cast<uint8_t>(length);
  }

  std::unique_ptr<CAuthDigital> d(new CAuthDigital);
  memcpy(d->ReceiveBuffer, datagram.get(), length);
  fuzz::Poison(d->ReceiveBuffer + length, CAuthDigital::kPacketSize - length);

  // The reception check and, on a whole packet, the Keep-Alive Request check.
  bool whole = CAuthDigital::IsWholePacket(datagram.get(), static_cast<long>(length));
  if (whole) {
    // At least the type and the length field, which counts every byte.
    FUZZ_CHECK(length >= 4 && static_cast<size_t>((datagram[2] << 8) | datagram[3]) == length);
  }
  d->ReceivedLength = whole ? static_cast<int>(length) : 0;
  uint16_t type = d->ReceivedType();
  bool request = whole && type == kKeepAliveRequest;
  FUZZ_CHECK(request == (whole && datagram[0] == 0 && datagram[1] == kKeepAliveRequest));
  if (!whole) FUZZ_CHECK(type == 0);

  // The parameter search, on the packet as the last reception left it, and
  // on the raw bytes taken as received.
  CheckParams(d.get());
  if (!whole) {
    d->ReceivedLength = static_cast<int>(length);
    CheckParams(d.get());
  }

  CheckDump(datagram.get(), static_cast<int>(length));
  char* log_text = nullptr;
  size_t log_size = 0;
  d->LogFile = open_memstream(&log_text, &log_size);
  if (d->LogFile != nullptr) {
    FUZZ_CHECK(d->PrintPacket(d->ReceiveBuffer) == 0);
    fclose(d->LogFile);
    d->LogFile = nullptr;
    free(log_text);
  }
  FUZZ_CHECK(d->PrintPacket(d->ReceiveBuffer) == -1);  // debugging off: nothing written

  fuzz::Unpoison(d->ReceiveBuffer + length, CAuthDigital::kPacketSize - length);
  return 0;
}
