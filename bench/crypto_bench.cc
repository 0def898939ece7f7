// Costs of the post-quantum layer: ML-KEM-768 key generation, encapsulation and decapsulation, X-Wing,
// and HPKE single-shot sealing of a 2 KB body with X-Wing against DHKEM(X25519) as the classical baseline.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "internal/crypto/hpke.h"
#include "internal/crypto/keccak.h"
#include "internal/crypto/mlkem768.h"
#include "internal/crypto/random.h"
#include "internal/crypto/x25519.h"
#include "internal/crypto/xwing.h"

namespace {

using vexa::base::Bytes;
namespace crypto = vexa::crypto;

template <class R>
auto Must(R r) {
  if (!r) std::abort();
  return std::move(*r);
}

void BM_KeccakF1600(benchmark::State& state) {
  uint64_t s[25] = {1};
  for (auto _ : state) {
    crypto::KeccakF1600(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeccakF1600);

void BM_MlKem768KeyGen(benchmark::State& state) {
  uint8_t d[32] = {1}, z[32] = {2};
  static uint8_t ek[crypto::kMlKem768EncapsulationKeySize], dk[crypto::kMlKem768DecapsulationKeySize];
  for (auto _ : state) {
    crypto::MlKem768KeyGenRaw(d, z, ek, dk);
    benchmark::DoNotOptimize(ek);
    d[0]++;
  }
}
BENCHMARK(BM_MlKem768KeyGen);

void BM_MlKem768Encaps(benchmark::State& state) {
  const auto kp = Must(crypto::MlKem768KeyGen(Bytes(64, 3)));
  uint8_t m[32] = {4}, c[crypto::kMlKem768CiphertextSize], k[32];
  for (auto _ : state) {
    if (!crypto::MlKem768EncapsRaw(kp.encapsulation_key.data(), m, c, k)) std::abort();
    benchmark::DoNotOptimize(k);
    m[0]++;
  }
}
BENCHMARK(BM_MlKem768Encaps);

void BM_MlKem768Decaps(benchmark::State& state) {
  const auto kp = Must(crypto::MlKem768KeyGen(Bytes(64, 3)));
  const auto enc = Must(crypto::MlKem768EncapsulateDerand(kp.encapsulation_key, Bytes(32, 4)));
  uint8_t k[32];
  for (auto _ : state) {
    crypto::MlKem768DecapsRaw(kp.decapsulation_key.data(), enc.ciphertext.data(), k);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_MlKem768Decaps);

void BM_X25519(benchmark::State& state) {
  const Bytes a(32, 5), b(32, 6);
  const Bytes pb = Must(crypto::X25519PublicKey(b));
  uint8_t out[32];
  for (auto _ : state) {
    if (!crypto::X25519Raw(a.data(), pb.data(), out)) std::abort();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_X25519);

void BM_XWingEncaps(benchmark::State& state) {
  const Bytes pk = Must(crypto::XWingPublicKey(Bytes(32, 7)));
  for (auto _ : state) benchmark::DoNotOptimize(Must(crypto::XWingEncapsulate(pk)));
}
BENCHMARK(BM_XWingEncaps);

void BM_XWingDecaps(benchmark::State& state) {
  const Bytes sk(32, 7);
  const auto enc = Must(crypto::XWingEncapsulate(Must(crypto::XWingPublicKey(sk))));
  for (auto _ : state) benchmark::DoNotOptimize(Must(crypto::XWingDecapsulate(sk, enc.ciphertext)));
}
BENCHMARK(BM_XWingDecaps);

// Single-shot seal of a 2048-byte body: the per-request cost of the sealed exchange.
void HpkeSeal2K(benchmark::State& state, crypto::HpkeKem kem) {
  const crypto::HpkeSuite suite{kem, crypto::HpkeKdf::kHkdfSha256, crypto::HpkeAead::kAes256Gcm};
  const auto kp = Must(crypto::HpkeDeriveKeyPair(kem, Bytes(32, 8)));
  const Bytes body = Must(crypto::RandomBytes(2048));
  const std::string info("vexa-agent-request-v1\0otlp-logs\0" "0123456789abcdef\0" "fedcba9876543210", 66);
  const std::string_view pt(reinterpret_cast<const char*>(body.data()), body.size());
  for (auto _ : state) benchmark::DoNotOptimize(Must(crypto::HpkeSealSuite(suite, kp.public_key, info, "", pt)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2048);
}
BENCHMARK_CAPTURE(HpkeSeal2K, XWing, crypto::HpkeKem::kMlkem768X25519);
BENCHMARK_CAPTURE(HpkeSeal2K, DhkemX25519, crypto::HpkeKem::kDhkemX25519HkdfSha256);

void BM_HpkeOpen2K_XWing(benchmark::State& state) {
  const Bytes sk(32, 9);
  const Bytes pk = Must(crypto::XWingPublicKey(sk));
  const std::string body(2048, 'b');
  const auto sealed = Must(crypto::HpkeSeal(pk, "info", "", body));
  for (auto _ : state) benchmark::DoNotOptimize(Must(crypto::HpkeOpen(sk, sealed.enc, "info", "", sealed.ciphertext)));
}
BENCHMARK(BM_HpkeOpen2K_XWing);

}  // namespace

BENCHMARK_MAIN();
