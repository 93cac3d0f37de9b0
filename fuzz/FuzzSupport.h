#ifndef TOVRA_FUZZ_FUZZSUPPORT_H
#define TOVRA_FUZZ_FUZZSUPPORT_H

// Shared by the fuzz targets: exact-size heap copies of the input, poisoning
// of the unused tail of fixed buffers, and checks that end the run loudly.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#define TOVRA_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVRA_FUZZ_ASAN 1
#endif
#endif

#ifdef TOVRA_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

/// A heap copy of exactly `size` bytes: one byte too far is a heap overflow.
inline std::unique_ptr<uint8_t[]> Copy(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  if (size > 0) memcpy(copy.get(), data, size);
  return copy;
}

/// A heap copy as a C string: `size` bytes and the terminator, no more.
inline std::unique_ptr<char[]> CopyText(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> copy(new char[size + 1]);
  if (size > 0) memcpy(copy.get(), data, size);
  copy[size] = '\0';
  return copy;
}

/// Marks bytes of a fixed buffer that hold nothing received (the tail behind
/// the received length), so that AddressSanitizer reports any read of them.
/// A no-op without AddressSanitizer.
inline void Poison(const void* at, size_t n) {
#ifdef TOVRA_FUZZ_ASAN
  ASAN_POISON_MEMORY_REGION(at, n);
#else
  (void)at;
  (void)n;
#endif
}

/// Undoes Poison before the buffer is used or freed again.
inline void Unpoison(const void* at, size_t n) {
#ifdef TOVRA_FUZZ_ASAN
  ASAN_UNPOISON_MEMORY_REGION(at, n);
#else
  (void)at;
  (void)n;
#endif
}

/// Whether a decoded text is safe for the terminal: printable ASCII only.
inline bool Printable(const char* text) {
  for (const char* p = text; *p; ++p) {
    if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7E)
      return false;
  }
  return true;
}

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  fflush(stderr);
  abort();
}

}  // namespace fuzz

/// An invariant of a reader; a violation aborts, so the fuzzer keeps the input.
#define FUZZ_CHECK(cond)                                \
  do {                                                  \
    if (!(cond)) fuzz::Fail(#cond, __FILE__, __LINE__); \
  } while (0)

#endif
