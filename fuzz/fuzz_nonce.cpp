// Fuzz target: the Nonce text read back from the store.
//
// Input: the text, as the user may have set it. It goes through the store's
// bounded copy (the keep-alive reads it into a 52-byte area) and ParseNonce;
// a text that parses must be 16 numbers whose bytes survive the round trip
// through FormatNonce.
#include <memory>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "bl/BLDataSeg.h"
#include "methods/DigitalDigest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> text = fuzz::CopyText(data, size);
  unsigned char nonce[kNonceSize];
  bool parsed = ParseNonce(text.get(), nonce);
  if (parsed) {
    FUZZ_CHECK(strlen(text.get()) <= static_cast<size_t>(kMaxNonceText));
    std::string formatted = FormatNonce(nonce);
    FUZZ_CHECK(formatted.size() == 47);
    unsigned char again[kNonceSize];
    FUZZ_CHECK(ParseNonce(formatted.c_str(), again));
    FUZZ_CHECK(memcmp(nonce, again, sizeof nonce) == 0);
  }

  // The way the keep-alive reads it: through the store into a 52-byte area.
  std::unique_ptr<BLDataSeg> store(new BLDataSeg);
  store->Set("Nonce", static_cast<const char*>(text.get()));
  std::unique_ptr<char[]> area(new char[kMaxNonceText + 1]);
  if (store->Value("Nonce", area.get(), kMaxNonceText + 1) == 0) {
    unsigned char from_store[kNonceSize];
    FUZZ_CHECK(ParseNonce(area.get(), from_store) == parsed);
    if (parsed) FUZZ_CHECK(memcmp(nonce, from_store, sizeof nonce) == 0);
  } else {
    FUZZ_CHECK(!parsed);
  }
  return 0;
}
