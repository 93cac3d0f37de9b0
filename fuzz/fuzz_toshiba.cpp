// Fuzz target: a Toshiba server's reply.
//
// Input: the reply as received (at most the 128 bytes of one receive), in a
// heap area of exactly its size, checked against each prefix the client
// expects.
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "methods/CAuthToshiba.h"

namespace {
// The beginnings the client waits for: login accepted, version accepted,
// login completed, logout reply.
const char* const kExpected[] = {"01,02,0000", "03,01,0000", "90,03,0000", "00,02,0000"};
constexpr size_t kPrefix = 10;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(CAuthToshiba::kMessageSize)) size = CAuthToshiba::kMessageSize;
  std::unique_ptr<uint8_t[]> reply = fuzz::Copy(data, size);
  for (const char* expected : kExpected) {
    bool match = CAuthToshiba::ReplyMatches(reply.get(), static_cast<long>(size), expected);
    FUZZ_CHECK(match == (size >= kPrefix && memcmp(reply.get(), expected, kPrefix) == 0));
    // A failed receive (negative count) or an empty one never matches.
    FUZZ_CHECK(!CAuthToshiba::ReplyMatches(reply.get(), -1, expected));
    FUZZ_CHECK(!CAuthToshiba::ReplyMatches(reply.get(), 0, expected));
  }
  return 0;
}
