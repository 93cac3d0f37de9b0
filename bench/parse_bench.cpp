// Worst cases of the readers of outside input, each of which must stay well
// under a millisecond: a 1024-byte DNS response built for the most pointer
// jumps the name rules allow, and a 1024-byte Digital packet of 254 empty
// (4-byte) parameters, searched for a type it lacks and dumped.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "auth/CResolver.h"
#include "methods/CAuthDigital.h"
#include "util/ByteWriter.h"

namespace {

constexpr int kJumpLimit = 128;  // the resolver's bound on pointers per name

void Put16(std::vector<unsigned char>& out, uint16_t v) {
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}

/// The question: four labels of 60 letters (244 characters, 246 octets).
std::string LongName() {
  std::string name;
  for (int i = 0; i < 4; ++i) name += (i ? "." : "") + std::string(60, static_cast<char>('a' + i));
  return name;
}

/// A response of exactly 1024 bytes to the query in r: the first answer's
/// RDATA is a chain of 127 pointers, each to the one before, the first to the
/// question's name; every further answer's owner name points at the chain's
/// head, so that decoding it takes 128 jumps and ends in 246 octets of labels.
std::vector<unsigned char> JumpResponse(const CResolver& r) {
  std::vector<unsigned char> m(r.Query, r.Query + r.QueryLength);
  m[2] = 0x81;  // a response, recursion desired and available, code 0
  m[3] = 0x80;
  constexpr int kChain = kJumpLimit - 1;
  int answers = 1;
  // First answer: owner is the question, type 0xFF00 (private), the chain as RDATA.
  Put16(m, 0xC00C);
  Put16(m, 0xFF00);
  Put16(m, 1);
  Put16(m, 0);
  Put16(m, 60);
  Put16(m, 2 * kChain);
  int head = 0;
  for (int i = 0; i < kChain; ++i) {
    int here = static_cast<int>(m.size());
    Put16(m, static_cast<uint16_t>(0xC000 | (i == 0 ? 12 : head)));
    head = here;
  }
  // Then as many 12-byte answers as fit: pointer to the head, A, IN, TTL, no RDATA.
  while (m.size() + 12 <= static_cast<size_t>(CResolver::kDatagramSize)) {
    Put16(m, static_cast<uint16_t>(0xC000 | head));
    Put16(m, 1);
    Put16(m, 1);
    Put16(m, 0);
    Put16(m, 60);
    Put16(m, 0);
    ++answers;
  }
  m.resize(CResolver::kMessageSize, 0);  // padding behind the last record
  ByteWriter(m.data() + 6, 2).PutU16(static_cast<uint16_t>(answers));  // ANCOUNT
  return m;
}

/// Accepting the response (every owner name decoded once), and with
/// range(0) set, reading every answer's name, type and RDATA as well.
void BM_DnsPointerJumps(benchmark::State& state) {
  bool read_answers = state.range(0) != 0;
  CResolver r;
  if (r.BuildQuery(LongName().c_str()) != 0) {
    state.SkipWithError("query not built");
    return;
  }
  int query_length = r.QueryLength;
  std::vector<unsigned char> response = JumpResponse(r);
  char name[1024];
  for (auto _ : state) {
    memcpy(r.Message, response.data(), response.size());
    r.QueryLength = query_length;
    r.ResponseLength = static_cast<int>(response.size());
    if (r.ProcessResponse() != 0) {
      state.SkipWithError("response rejected");
      return;
    }
    for (int i = 0; read_answers && i < r.AnswerCount; ++i) {
      benchmark::DoNotOptimize(r.GetName(1, i, name, sizeof name));
      benchmark::DoNotOptimize(r.GetType(1, i));
      benchmark::DoNotOptimize(r.GetRR(1, i));
    }
  }
  state.counters["answers"] = r.AnswerCount;
}

/// 8-byte header and 254 parameters of 4 bytes: 1024 bytes, length field 1024.
void FillFourByteParams(CAuthDigital& d) {
  ByteWriter out(d.ReceiveBuffer, sizeof d.ReceiveBuffer);
  out.PutU16(2);
  out.PutU16(CAuthDigital::kPacketSize);
  out.PutU16(0);
  out.PutU16(0);
  while (out.Remaining() > 0) {
    out.PutU16(1);  // every one a protocol number with no value
    out.PutU16(4);
  }
  d.ReceivedLength = CAuthDigital::kPacketSize;
}

void BM_DigitalFourByteParamsSearch(benchmark::State& state) {
  CAuthDigital d;
  FillFourByteParams(d);
  unsigned char out[1024];
  for (auto _ : state) {
    // A type it lacks: the search walks all 254 parameters.
    benchmark::DoNotOptimize(d.GetParam(24, out, sizeof out));
    benchmark::DoNotOptimize(out);
  }
}

void BM_DigitalFourByteParamsDump(benchmark::State& state) {
  CAuthDigital d;
  FillFourByteParams(d);
  std::vector<char> sink(64 * 1024);
  FILE* out = fmemopen(sink.data(), sink.size(), "w");
  if (out == nullptr) {
    state.SkipWithError("no memory stream");
    return;
  }
  for (auto _ : state) {
    rewind(out);
    CAuthDigital::DumpPacket(out, d.ReceiveBuffer, d.ReceivedLength);
    fflush(out);
  }
  fclose(out);
}

}  // namespace

BENCHMARK(BM_DnsPointerJumps)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DigitalFourByteParamsSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DigitalFourByteParamsDump)->Unit(benchmark::kMicrosecond);
