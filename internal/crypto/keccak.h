// A Keccak-f[1600] sponge with incremental absorbing and squeezing: SHA3-256, SHA3-512, SHAKE128 and
// SHAKE256 as FIPS 202 defines them.
//
// OpenSSL 3.0 can finalise a SHAKE output only once, but ML-KEM's matrix sampling reads SHAKE128 output
// block by block until it has enough coefficients, and the amount is not bounded in advance. This sponge
// fills that gap; the tests check it against OpenSSL's one-shot output. It does no heap allocation and
// wipes its state when destroyed, so it can hold secret inputs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::crypto {

class Keccak {
 public:
  static Keccak Sha3_256() { return Keccak(136, 0x06); }
  static Keccak Sha3_512() { return Keccak(72, 0x06); }
  static Keccak Shake128() { return Keccak(168, 0x1F); }
  static Keccak Shake256() { return Keccak(136, 0x1F); }

  Keccak(const Keccak&) = default;
  Keccak& operator=(const Keccak&) = default;
  ~Keccak();

  // Absorbs more input. Must not be called after the first Squeeze.
  void Absorb(const void* data, size_t n);
  // Pads on the first call, then writes the next `n` bytes of output. For SHAKE, any number of calls
  // continue one output stream; for SHA3, read exactly the digest size in total.
  void Squeeze(void* out, size_t n);

  size_t rate() const { return rate_; }

 private:
  Keccak(size_t rate, uint8_t domain) : rate_(rate), domain_(domain) {}
  void Finish();

  uint64_t state_[25] = {};
  size_t rate_;
  size_t pos_ = 0;  // next byte of the current block to absorb into, or to squeeze from
  uint8_t domain_;
  bool squeezing_ = false;
};

// The Keccak-f[1600] permutation on 25 lanes (lane i = x + 5y, bytes little-endian).
void KeccakF1600(uint64_t state[25]);

// One-shot conveniences on raw buffers.
void Sha3_256Raw(const void* data, size_t n, uint8_t out[32]);
void Sha3_512Raw(const void* data, size_t n, uint8_t out[64]);

}  // namespace vexa::crypto
