// Our MD5 against OpenSSL's on 64-byte, 1 KiB and 1 MiB inputs, and one
// Digital packet built and searched. Run: tovra_bench (a Release build);
// bench/md5 gives the MD5 medians of interleaved repetitions and the ratios.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "methods/CAuthDigital.h"
#include "methods/md5c.h"

namespace {

std::vector<unsigned char> Input(size_t n) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 131 + 7);
  return v;
}

void BM_OurMD5(benchmark::State& state) {
  std::vector<unsigned char> data = Input(static_cast<size_t>(state.range(0)));
  unsigned char digest[16];
  for (auto _ : state) {
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, data.data(), static_cast<unsigned>(data.size()));
    MD5Final(digest, &context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSSLMD5(benchmark::State& state) {
  std::vector<unsigned char> data = Input(static_cast<size_t>(state.range(0)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  // Fetched once: EVP_md5() would have every EVP_DigestInit_ex look the
  // implementation up again, which costs more than hashing 64 bytes.
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
#else
  const EVP_MD* md5 = EVP_md5();
#endif
  if (md5 == nullptr || context == nullptr) {
    state.SkipWithError("OpenSSL has no MD5");
    EVP_MD_CTX_free(context);
    return;
  }
  for (auto _ : state) {
    EVP_DigestInit_ex(context, md5, nullptr);
    EVP_DigestUpdate(context, data.data(), data.size());
    EVP_DigestFinal_ex(context, digest, &size);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  EVP_MD_free(md5);
#endif
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A Login Request built parameter by parameter, copied into the receive
// buffer as if it had arrived, and searched for its last parameter.
void BM_PacketBuildAndSearch(benchmark::State& state) {
  CAuthDigital digital;
  const unsigned char user[] = "alice";
  const unsigned char os[] = "Windows 95";
  const unsigned char version[] = "4.0";
  unsigned char word[2] = {0x00, 0x0B};
  for (auto _ : state) {
    digital.NewPacket(3);
    digital.NewParam(7, user, 5);
    digital.NewParam(3, word, 2);
    digital.NewParam(4, os, 10);
    digital.NewParam(5, version, 3);
    digital.NewParam(6, word, 2);
    digital.NewParam(8, word, 2);
    int length = (digital.SendBuffer[2] << 8) | digital.SendBuffer[3];
    memcpy(digital.ReceiveBuffer, digital.SendBuffer, static_cast<size_t>(length));
    digital.ReceivedLength = length;
    unsigned char out[2];
    benchmark::DoNotOptimize(digital.GetParam(8, out, sizeof out));
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(BM_OurMD5)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_OpenSSLMD5)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_PacketBuildAndSearch);

BENCHMARK_MAIN();
