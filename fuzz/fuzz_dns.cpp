// Fuzz target: a DNS response received after a given query.
//
// Input: one control byte, then the datagram (at most the 1024 bytes one
// receive takes). Control bits 0-1 pick the query; bit 2 keeps the
// datagram's own question instead of the echo of ours. The query ID is
// always patched in, since a random ID is never guessed. The response is
// accepted with ProcessResponse, then every accessor runs over every section
// and index, and ExtractName and GetNameSpace over every offset of Message
// with small and large buffers. The bytes of Message behind the datagram are
// poisoned, so that a read past the response is reported.
#include <map>
#include <memory>
#include <vector>

#include "auth/CResolver.h"
#include "fuzz/FuzzSupport.h"

namespace {

const char* const kQueries[] = {"dasprotocol.provider.test", "tosauth", "a.bc",
                                "hpauth.provider.test."};
// Caller buffer sizes for the name operations: too small for most names up
// to larger than any name.
const int kNameSizes[] = {1, 2, 4, 16, 64, 256, 1025};

/// Heap buffers of exactly each size, made once per input: one byte written
/// too far is a heap overflow.
class NameBuffers {
 public:
  char* Get(int size) {
    auto& slot = buffers_[size];
    if (!slot) slot.reset(new char[static_cast<size_t>(size)]);
    return slot.get();
  }

 private:
  std::map<int, std::unique_ptr<char[]>> buffers_;
};

NameBuffers* buffers = nullptr;

/// Decodes the name at `at` into a buffer of exactly `size` bytes and checks
/// what came out.
int CheckName(CResolver* r, const unsigned char* at, int size) {
  char* out = buffers->Get(size);
  int n = r->ExtractName(out, size, at);
  FUZZ_CHECK(memchr(out, '\0', static_cast<size_t>(size)) != nullptr);
  if (n >= 0) {
    FUZZ_CHECK(fuzz::Printable(out));
    FUZZ_CHECK(n == r->GetNameSpace(at));
    FUZZ_CHECK(at + n <= r->Message + r->ResponseLength);
  }
  return n;
}

void CheckRecords(CResolver* r) {
  bool accepted = r->HaveRecords;
  if (accepted) {
    FUZZ_CHECK(r->AnswerCount >= 0 && r->AuthorityCount >= 0 && r->AdditionalCount >= 0);
    FUZZ_CHECK(r->Records.size() ==
               static_cast<size_t>(r->AnswerCount + r->AuthorityCount + r->AdditionalCount));
  } else {
    FUZZ_CHECK(r->AnswerCount == -1 && r->AuthorityCount == -1 && r->AdditionalCount == -1);
  }
  const unsigned char* end = r->Message + r->ResponseLength;
  int counts[] = {0, r->AnswerCount, r->AuthorityCount, r->AdditionalCount, 0};
  for (int section = -1; section <= 4; ++section) {
    int count = section >= 0 && section <= 4 ? counts[section] : 0;
    for (int index = -1; index <= count + 1; ++index) {
      int place = r->GetPosition(section, index);
      int type = r->GetType(section, index);
      int klass = r->GetClass(section, index);
      int ttl = r->GetTTL(section, index);
      int rdlength = r->GetRRLength(section, index);
      const unsigned char* rr = r->GetRR(section, index);
      bool exists = accepted && section >= 1 && section <= 3 && index >= 0 && index < count;
      FUZZ_CHECK((place >= 0) == exists);
      FUZZ_CHECK((rr != nullptr) == exists);
      if (!exists) {
        FUZZ_CHECK(type == -2 && klass == -2 && rdlength == -2);
        (void)ttl;
      } else {
        FUZZ_CHECK(type >= 0 && type <= 0xFFFF && klass >= 0 && klass <= 0xFFFF);
        FUZZ_CHECK(rdlength >= 0 && rr + rdlength <= end);
        // Touch every RDATA byte: a record that reaches past the response
        // hits the poisoned tail.
        unsigned sum = 0;
        for (int i = 0; i < rdlength; ++i) sum += rr[i];
        (void)sum;
      }
      for (int size : kNameSizes) {
        char* out = buffers->Get(size);
        int n = r->GetName(section, index, out, size);
        if (size < 4) {
          FUZZ_CHECK(n == -1);
        } else if (!exists) {
          FUZZ_CHECK(n == -2);
        } else if (n >= 0) {
          FUZZ_CHECK(fuzz::Printable(out));
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::unique_ptr<uint8_t[]> input = fuzz::Copy(data, size);
  uint8_t control = input[0];
  const uint8_t* response = input.get() + 1;
  size_t length = size - 1;
  if (length > static_cast<size_t>(CResolver::kMessageSize)) length = CResolver::kMessageSize;

  NameBuffers names;
  buffers = &names;
  std::unique_ptr<CResolver> r(new CResolver);
  if (r->BuildQuery(kQueries[control & 3]) != 0) return 0;
  memcpy(r->Message, response, length);
  if (length >= 2) memcpy(r->Message, r->Query, 2);
  if (!(control & 4) && length >= static_cast<size_t>(r->QueryLength)) {
    memcpy(r->Message + 12, r->Query + 12, static_cast<size_t>(r->QueryLength - 12));
  }
  r->ResponseLength = static_cast<int>(length);
  fuzz::Poison(r->Message + length, CResolver::kMessageSize - length);

  int result = r->ProcessResponse();
  FUZZ_CHECK(result == 0 || result == -1 || result == -2);
  FUZZ_CHECK((result == 0) == r->HaveRecords);
  // The one-pass check on acceptance and the full decoding agree: every
  // accepted owner name decodes, and its fixed fields follow it in place.
  for (size_t i = 0; i < r->Records.size(); ++i) {
    int owner = r->GetNameSpace(r->Message + r->Records[i]);
    FUZZ_CHECK(owner > 0);
    char name[4 * 255 + 1];  // room for every octet escaped as \DDD
    FUZZ_CHECK(r->ExtractName(name, sizeof name, r->Message + r->Records[i]) == owner);
  }
  CheckRecords(r.get());
  // An address named is an answer record of type A with four octets.
  int first = r->FirstAddress();
  int addresses = r->AddressCount();
  FUZZ_CHECK((first >= 0) == (addresses > 0));
  FUZZ_CHECK(addresses <= (r->AnswerCount > 0 ? r->AnswerCount : 0));
  if (first >= 0) FUZZ_CHECK(r->GetType(1, first) == 1 && r->GetRRLength(1, first) == 4);

  // Every offset of the response and a few behind it; the rest of Message
  // behaves as the first offsets behind it (nothing received is there).
  for (int offset = 0; offset < CResolver::kMessageSize; ++offset) {
    if (offset > r->ResponseLength + 3 && offset < CResolver::kMessageSize - 1) continue;
    const unsigned char* at = r->Message + offset;
    for (int name_size : {8, 256}) {
      int n = CheckName(r.get(), at, name_size);
      if (offset >= r->ResponseLength) FUZZ_CHECK(n < 0);
    }
  }
  // Every size on the records' owner names and on offset 12 (the question).
  for (int name_size : kNameSizes) {
    CheckName(r.get(), r->Message + 12, name_size);
    for (int place : r->Records) CheckName(r.get(), r->Message + place, name_size);
  }
  FUZZ_CHECK(r->GetNameSpace(nullptr) == -1);

  fuzz::Unpoison(r->Message + length, CResolver::kMessageSize - length);
  buffers = nullptr;
  return 0;
}
