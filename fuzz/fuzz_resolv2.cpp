// Fuzz target: the resolver configuration file ($ETC/resolv2).
//
// Input: the file's bytes. It is cut into lines the way the reader's fgets
// with a 1024-byte buffer cuts it (at a newline, or after 1023 characters),
// and the first two lines go to ParseConfig, each in a heap buffer of its
// exact size.
#include <memory>

#include "auth/CResolver.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr size_t kLineBuffer = 1024;  // the reader's line buffer

/// The next line as fgets would give it; nullptr at the end of the input.
std::unique_ptr<char[]> NextLine(const uint8_t* data, size_t size, size_t* at) {
  if (*at >= size) return nullptr;
  size_t start = *at;
  size_t n = 0;
  while (start + n < size && n < kLineBuffer - 1) {
    ++n;
    if (data[start + n - 1] == '\n') break;
  }
  *at = start + n;
  return fuzz::CopyText(data + start, n);
}

bool IsLineEndOrBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> input = fuzz::Copy(data, size);
  size_t at = 0;
  std::unique_ptr<char[]> line1 = NextLine(input.get(), size, &at);
  std::unique_ptr<char[]> line2 = NextLine(input.get(), size, &at);
  if (line1 == nullptr || line2 == nullptr) return 0;

  std::unique_ptr<CResolver> r(new CResolver);
  int result = r->ParseConfig(line1.get(), line2.get());
  FUZZ_CHECK(result == 0 || result == -4 || result == -5);
  size_t domain = strnlen(r->Domain, sizeof r->Domain);
  FUZZ_CHECK(domain < sizeof r->Domain);
  if (result == 0) {
    FUZZ_CHECK(domain == 0 || !IsLineEndOrBlank(r->Domain[domain - 1]));
  }
  return 0;
}
