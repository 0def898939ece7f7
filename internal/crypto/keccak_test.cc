#include "internal/crypto/keccak.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/crypto/hash.h"

namespace vexa::crypto {
namespace {

using base::Bytes;

std::string Input(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

// Input lengths around the rates (72, 136, 168 bytes) and their multiples, absorbed in uneven pieces.
const size_t kLengths[] = {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 335, 336, 337, 1184, 1220};

Bytes AbsorbInPieces(Keccak k, const std::string& in, size_t out_len, size_t piece) {
  for (size_t off = 0; off < in.size(); off += piece) {
    k.Absorb(in.data() + off, std::min(piece, in.size() - off));
  }
  Bytes out(out_len);
  k.Squeeze(out.data(), out.size());
  return out;
}

TEST(KeccakTest, MatchesOpenSslDigests) {
  for (size_t n : kLengths) {
    SCOPED_TRACE(n);
    const std::string in = Input(n);
    for (size_t piece : {size_t{1}, size_t{5}, size_t{200}}) {
      EXPECT_EQ(AbsorbInPieces(Keccak::Sha3_256(), in, 32, piece), Sha3_256(in));
      EXPECT_EQ(AbsorbInPieces(Keccak::Sha3_512(), in, 64, piece), Sha3_512(in));
      EXPECT_EQ(AbsorbInPieces(Keccak::Shake128(), in, 200, piece), Shake128(in, 200));
      EXPECT_EQ(AbsorbInPieces(Keccak::Shake256(), in, 200, piece), Shake256(in, 200));
    }
  }
}

// Squeezing in steps of any size continues one stream, far past the first block: ML-KEM's matrix
// sampling may need more than 575 bytes of SHAKE128 output.
TEST(KeccakTest, IncrementalSqueezeIsOneStream) {
  const std::string in = Input(34);
  const Bytes want128 = Shake128(in, 2000);
  const Bytes want256 = Shake256(in, 2000);
  for (size_t step : {size_t{1}, size_t{3}, size_t{167}, size_t{168}, size_t{169}, size_t{504}}) {
    SCOPED_TRACE(step);
    for (auto [k, want] : {std::pair{Keccak::Shake128(), &want128}, std::pair{Keccak::Shake256(), &want256}}) {
      k.Absorb(in.data(), in.size());
      Bytes got(want->size());
      for (size_t off = 0; off < got.size(); off += step) k.Squeeze(got.data() + off, std::min(step, got.size() - off));
      EXPECT_EQ(got, *want);
    }
  }
}

}  // namespace
}  // namespace vexa::crypto
