#include "internal/crypto/mlkem768.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
// Values derived from secrets that the algorithm publishes anyway (rho, which goes into the public key).
// Under valgrind's constant-time check, where the tests mark secret inputs as undefined memory, this
// tells memcheck that branching on them is fine. Otherwise it costs a few instructions.
#define VEXA_DECLASSIFY(p, n) VALGRIND_MAKE_MEM_DEFINED(p, n)
#else
#define VEXA_DECLASSIFY(p, n) ((void)0)
#endif

#include "internal/crypto/keccak.h"
#include "internal/crypto/random.h"

namespace vexa::crypto {

using base::Bytes;

namespace {

constexpr int kK = 3;
constexpr uint32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;                     // ByteEncode12 of one polynomial
constexpr size_t kVecBytes = kK * kPolyBytes;          // 1152
constexpr size_t kDuBytes = 32 * kDu;                  // 320 per polynomial of u
constexpr size_t kC1Bytes = kK * kDuBytes;             // 960
constexpr size_t kEkSize = kMlKem768EncapsulationKeySize;
constexpr size_t kDkSize = kMlKem768DecapsulationKeySize;
constexpr size_t kCtSize = kMlKem768CiphertextSize;
static_assert(kEkSize == kVecBytes + 32);
static_assert(kDkSize == kVecBytes + kEkSize + 64);
static_assert(kCtSize == kC1Bytes + 32 * kDv);

// Coefficients are kept fully reduced, in [0, q).
using Poly = std::array<uint16_t, 256>;
struct PolyVec {
  Poly p[kK];
};
struct Matrix {
  Poly a[kK][kK];
};

constexpr uint32_t PowMod(uint32_t base, uint32_t exp) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < exp; i++) r = r * base % kQ;
  return r;
}

constexpr uint32_t BitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; b++) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1) for the primitive 256th root of unity zeta = 17.
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; i++) z[i] = static_cast<uint16_t>(PowMod(17, BitRev7(i)));
  return z;
}();
constexpr std::array<uint16_t, 128> kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; i++) g[i] = static_cast<uint16_t>(PowMod(17, 2 * BitRev7(i) + 1));
  return g;
}();
constexpr uint32_t kNInverse = 3303;  // 128^-1 mod q

// Keeps the compiler from turning mask arithmetic on secrets back into branches.
inline uint32_t Barrier(uint32_t v) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(v));
#endif
  return v;
}

// a < 2q -> a mod q, without a branch.
inline uint16_t CondSubQ(uint32_t a) {
  uint32_t r = a - kQ;
  r += kQ & (0u - (r >> 31));
  return static_cast<uint16_t>(r);
}

// Barrett reduction of any 32-bit value: t underestimates a / q by at most one, so a - t q < 2q.
inline uint16_t Reduce(uint32_t a) {
  uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(a) * 1290167u) >> 32);  // floor(2^32 / q)
  return CondSubQ(a - t * kQ);
}

inline uint16_t MulQ(uint32_t a, uint32_t b) { return Reduce(a * b); }
inline uint16_t AddQ(uint32_t a, uint32_t b) { return CondSubQ(a + b); }
inline uint16_t SubQ(uint32_t a, uint32_t b) { return CondSubQ(a + kQ - b); }

// floor(n / q) for n < 2^31, by multiplication (a division instruction may take data-dependent time).
inline uint32_t DivQ(uint32_t n) {
  uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(n) * 1290167u) >> 32);
  uint32_t r = n - t * kQ;            // in [0, 2q)
  return t + ((kQ - 1 - r) >> 31);    // one more when r >= q
}

// Compress_d(x) = round(2^d x / q) mod 2^d = floor((2^(d+1) x + q) / 2q) mod 2^d.
inline uint16_t Compress(uint32_t x, int d) {
  return static_cast<uint16_t>((DivQ((x << (d + 1)) + kQ) >> 1) & ((1u << d) - 1));
}

// Decompress_d(y) = round(q y / 2^d).
inline uint16_t Decompress(uint32_t y, int d) {
  return static_cast<uint16_t>((y * kQ + (1u << (d - 1))) >> d);
}

void Ntt(Poly& f) {
  size_t k = 1;
  for (size_t len = 128; len >= 2; len >>= 1) {
    for (size_t start = 0; start < 256; start += 2 * len) {
      const uint32_t zeta = kZetas[k++];
      for (size_t j = start; j < start + len; j++) {
        uint16_t t = MulQ(zeta, f[j + len]);
        f[j + len] = SubQ(f[j], t);
        f[j] = AddQ(f[j], t);
      }
    }
  }
}

void InvNtt(Poly& f) {
  size_t k = 127;
  for (size_t len = 2; len <= 128; len <<= 1) {
    for (size_t start = 0; start < 256; start += 2 * len) {
      const uint32_t zeta = kZetas[k--];
      for (size_t j = start; j < start + len; j++) {
        uint16_t t = f[j];
        f[j] = AddQ(t, f[j + len]);
        f[j + len] = MulQ(zeta, SubQ(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = MulQ(c, kNInverse);
}

// acc += a * b in the NTT domain (128 products of degree-one polynomials modulo X^2 - gamma_i).
// Sums stay below 2^32: at most k * 2 q^2.
void MulAcc(const Poly& a, const Poly& b, uint32_t acc[256]) {
  for (size_t i = 0; i < 128; i++) {
    const uint32_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    acc[2 * i] += a0 * b0 + static_cast<uint32_t>(MulQ(a1, b1)) * kGammas[i];
    acc[2 * i + 1] += a0 * b1 + a1 * b0;
  }
}

void FromAcc(const uint32_t acc[256], Poly& out) {
  for (size_t i = 0; i < 256; i++) out[i] = Reduce(acc[i]);
}

void Encode12(const Poly& f, uint8_t* out) {
  for (size_t i = 0; i < 128; i++) {
    const uint16_t a = f[2 * i], b = f[2 * i + 1];
    out[3 * i] = static_cast<uint8_t>(a);
    out[3 * i + 1] = static_cast<uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<uint8_t>(b >> 4);
  }
}

// ByteDecode12 with reduction modulo q (12-bit values are below 2q).
void Decode12(const uint8_t* in, Poly& f) {
  for (size_t i = 0; i < 128; i++) {
    const uint32_t a = in[3 * i] | ((in[3 * i + 1] & 0x0Fu) << 8);
    const uint32_t b = (in[3 * i + 1] >> 4) | (static_cast<uint32_t>(in[3 * i + 2]) << 4);
    f[2 * i] = CondSubQ(a);
    f[2 * i + 1] = CondSubQ(b);
  }
}

// ByteEncode_d / ByteDecode_d for d < 12: coefficient i occupies bits d*i .. d*i + d - 1, little-endian.
void PackBits(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < 256; i++) {
    acc |= static_cast<uint32_t>(f[i]) << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

void UnpackBits(const uint8_t* in, int d, Poly& f) {
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < 256; i++) {
    while (bits < d) {
      acc |= static_cast<uint32_t>(*in++) << bits;
      bits += 8;
    }
    f[i] = static_cast<uint16_t>(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
  }
}

// SampleNTT: rejection sampling from SHAKE128(rho || b0 || b1). The input is public, so the loop may run
// a data-dependent number of times; it reads as many blocks as it needs.
void SampleNtt(const uint8_t rho[32], uint8_t b0, uint8_t b1, Poly& f) {
  Keccak xof = Keccak::Shake128();
  xof.Absorb(rho, 32);
  const uint8_t idx[2] = {b0, b1};
  xof.Absorb(idx, 2);
  uint8_t buf[168];
  size_t j = 0;
  while (j < 256) {
    xof.Squeeze(buf, sizeof buf);
    for (size_t p = 0; p + 3 <= sizeof buf && j < 256; p += 3) {
      const uint16_t d1 = static_cast<uint16_t>(buf[p] | ((buf[p + 1] & 0x0F) << 8));
      const uint16_t d2 = static_cast<uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
      if (d1 < kQ) f[j++] = d1;
      if (d2 < kQ && j < 256) f[j++] = d2;
    }
  }
}

// M[i][j] = A[i][j] = SampleNTT(rho || j || i), or its transpose.
void GenerateMatrix(const uint8_t rho[32], bool transposed, Matrix& m) {
  for (int i = 0; i < kK; i++) {
    for (int j = 0; j < kK; j++) {
      const auto bi = static_cast<uint8_t>(i), bj = static_cast<uint8_t>(j);
      SampleNtt(rho, transposed ? bi : bj, transposed ? bj : bi, m.a[i][j]);
    }
  }
}

// SamplePolyCBD_2 of PRF_2(seed, nonce) = SHAKE256(seed || nonce, 128).
void SampleNoise(const uint8_t seed[32], uint8_t nonce, Poly& f) {
  uint8_t buf[128];
  Keccak prf = Keccak::Shake256();
  prf.Absorb(seed, 32);
  prf.Absorb(&nonce, 1);
  prf.Squeeze(buf, sizeof buf);
  for (size_t i = 0; i < 128; i++) {
    for (int h = 0; h < 2; h++) {
      const uint32_t n = buf[i] >> (4 * h);
      const uint32_t x = (n & 1) + ((n >> 1) & 1);
      const uint32_t y = ((n >> 2) & 1) + ((n >> 3) & 1);
      f[2 * i + h] = CondSubQ(x + kQ - y);
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

template <class T>
void Wipe(T& v) {
  OPENSSL_cleanse(&v, sizeof v);
}

// K-PKE.KeyGen(d): writes ByteEncode12(t) || rho to ek and ByteEncode12(s) to dk_pke.
void PkeKeyGen(const uint8_t d[32], uint8_t* ek, uint8_t* dk_pke) {
  uint8_t g_in[33];
  std::memcpy(g_in, d, 32);
  g_in[32] = kK;  // domain separation by the parameter set
  uint8_t rho_sigma[64];
  Sha3_512Raw(g_in, sizeof g_in, rho_sigma);
  const uint8_t* rho = rho_sigma;
  const uint8_t* sigma = rho_sigma + 32;
  VEXA_DECLASSIFY(rho, 32);

  Matrix a;
  GenerateMatrix(rho, false, a);
  PolyVec s, e;
  uint8_t n = 0;
  for (auto& p : s.p) SampleNoise(sigma, n++, p);
  for (auto& p : e.p) SampleNoise(sigma, n++, p);
  for (auto& p : s.p) Ntt(p);
  for (auto& p : e.p) Ntt(p);

  uint32_t acc[256];
  Poly t;
  for (int i = 0; i < kK; i++) {
    std::memset(acc, 0, sizeof acc);
    for (int j = 0; j < kK; j++) MulAcc(a.a[i][j], s.p[j], acc);
    FromAcc(acc, t);
    for (size_t c = 0; c < 256; c++) t[c] = AddQ(t[c], e.p[i][c]);
    Encode12(t, ek + i * kPolyBytes);
    Encode12(s.p[i], dk_pke + i * kPolyBytes);
  }
  std::memcpy(ek + kVecBytes, rho, 32);

  Wipe(g_in);
  Wipe(rho_sigma);
  Wipe(s);
  Wipe(e);
  Wipe(acc);
}

// K-PKE.Encrypt(ek, m, r) -> c. ek must have passed (or been constructed to pass) the modulus check.
void PkeEncrypt(const uint8_t* ek, const uint8_t m[32], const uint8_t r[32], uint8_t* c) {
  PolyVec t;
  for (int i = 0; i < kK; i++) Decode12(ek + i * kPolyBytes, t.p[i]);
  Matrix at;
  GenerateMatrix(ek + kVecBytes, true, at);

  PolyVec y, e1;
  Poly e2;
  uint8_t n = 0;
  for (auto& p : y.p) SampleNoise(r, n++, p);
  for (auto& p : e1.p) SampleNoise(r, n++, p);
  SampleNoise(r, n++, e2);
  for (auto& p : y.p) Ntt(p);

  uint32_t acc[256];
  Poly u;
  for (int i = 0; i < kK; i++) {
    std::memset(acc, 0, sizeof acc);
    for (int j = 0; j < kK; j++) MulAcc(at.a[i][j], y.p[j], acc);
    FromAcc(acc, u);
    InvNtt(u);
    for (size_t k = 0; k < 256; k++) u[k] = Compress(AddQ(u[k], e1.p[i][k]), kDu);
    PackBits(u, kDu, c + i * kDuBytes);
  }

  Poly v;
  std::memset(acc, 0, sizeof acc);
  for (int j = 0; j < kK; j++) MulAcc(t.p[j], y.p[j], acc);
  FromAcc(acc, v);
  InvNtt(v);
  for (size_t k = 0; k < 256; k++) {
    const uint32_t bit = (m[k / 8] >> (k % 8)) & 1;
    const uint16_t mu = Decompress(bit, 1);
    v[k] = Compress(AddQ(AddQ(v[k], e2[k]), mu), kDv);
  }
  PackBits(v, kDv, c + kC1Bytes);

  Wipe(y);
  Wipe(e1);
  Wipe(e2);
  Wipe(acc);
  Wipe(u);
  Wipe(v);
}

// K-PKE.Decrypt(dk_pke, c) -> m.
void PkeDecrypt(const uint8_t* dk_pke, const uint8_t* c, uint8_t m[32]) {
  uint32_t acc[256] = {};
  Poly u, s;
  for (int i = 0; i < kK; i++) {
    UnpackBits(c + i * kDuBytes, kDu, u);
    for (auto& x : u) x = Decompress(x, kDu);
    Ntt(u);
    Decode12(dk_pke + i * kPolyBytes, s);
    MulAcc(s, u, acc);
  }
  Poly w, v;
  FromAcc(acc, w);
  InvNtt(w);
  UnpackBits(c + kC1Bytes, kDv, v);
  std::memset(m, 0, 32);
  for (size_t k = 0; k < 256; k++) {
    const uint16_t x = SubQ(Decompress(v[k], kDv), w[k]);
    m[k / 8] = static_cast<uint8_t>(m[k / 8] | (Compress(x, 1) << (k % 8)));
  }
  Wipe(acc);
  Wipe(s);
  Wipe(w);
  Wipe(v);
}

}  // namespace

void MlKem768KeyGenRaw(const uint8_t d[32], const uint8_t z[32], uint8_t ek[kEkSize], uint8_t dk[kDkSize]) {
  PkeKeyGen(d, ek, dk);
  std::memcpy(dk + kVecBytes, ek, kEkSize);
  Sha3_256Raw(ek, kEkSize, dk + kVecBytes + kEkSize);
  std::memcpy(dk + kVecBytes + kEkSize + 32, z, 32);
}

bool MlKem768CheckEncapsulationKeyRaw(const uint8_t ek[kEkSize]) {
  // Public data: an early exit is fine.
  for (size_t i = 0; i < kVecBytes; i += 3) {
    const uint32_t a = ek[i] | ((ek[i + 1] & 0x0Fu) << 8);
    const uint32_t b = (ek[i + 1] >> 4) | (static_cast<uint32_t>(ek[i + 2]) << 4);
    if (a >= kQ || b >= kQ) return false;
  }
  return true;
}

bool MlKem768CheckDecapsulationKeyRaw(const uint8_t dk[kDkSize]) {
  uint8_t h[32];
  Sha3_256Raw(dk + kVecBytes, kEkSize, h);
  return CRYPTO_memcmp(h, dk + kVecBytes + kEkSize, 32) == 0;
}

bool MlKem768EncapsRaw(const uint8_t ek[kEkSize], const uint8_t m[32], uint8_t c[kCtSize], uint8_t k[32]) {
  if (!MlKem768CheckEncapsulationKeyRaw(ek)) return false;
  uint8_t g_in[64];
  std::memcpy(g_in, m, 32);
  Sha3_256Raw(ek, kEkSize, g_in + 32);
  uint8_t kr[64];
  Sha3_512Raw(g_in, sizeof g_in, kr);
  PkeEncrypt(ek, m, kr + 32, c);
  std::memcpy(k, kr, 32);
  Wipe(g_in);
  Wipe(kr);
  return true;
}

void MlKem768DecapsRaw(const uint8_t dk[kDkSize], const uint8_t c[kCtSize], uint8_t k[32]) {
  const uint8_t* dk_pke = dk;
  const uint8_t* ek = dk + kVecBytes;
  const uint8_t* h = ek + kEkSize;
  const uint8_t* z = h + 32;

  uint8_t g_in[64];
  PkeDecrypt(dk_pke, c, g_in);
  std::memcpy(g_in + 32, h, 32);
  uint8_t kr[64];
  Sha3_512Raw(g_in, sizeof g_in, kr);

  uint8_t k_bar[32];
  Keccak j = Keccak::Shake256();
  j.Absorb(z, 32);
  j.Absorb(c, kCtSize);
  j.Squeeze(k_bar, sizeof k_bar);

  uint8_t c2[kCtSize];
  PkeEncrypt(ek, g_in, kr + 32, c2);

  // Constant-time: compare every byte, then select K' or K-bar with a mask.
  uint32_t diff = 0;
  for (size_t i = 0; i < kCtSize; i++) diff |= static_cast<uint32_t>(c[i] ^ c2[i]);
  const auto reject = static_cast<uint8_t>(0u - Barrier((0u - diff) >> 31));  // 0xFF when they differ
  for (size_t i = 0; i < 32; i++) {
    k[i] = static_cast<uint8_t>(kr[i] ^ (reject & (kr[i] ^ k_bar[i])));
  }
  Wipe(g_in);
  Wipe(kr);
  Wipe(k_bar);
  Wipe(c2);
}

base::Result<MlKem768KeyPair> MlKem768KeyGen(const Bytes& seed64) {
  if (seed64.size() != kMlKemSeedSize) return base::Fail("invalid ml-kem seed");
  MlKem768KeyPair kp;
  kp.encapsulation_key.resize(kEkSize);
  kp.decapsulation_key.resize(kDkSize);
  MlKem768KeyGenRaw(seed64.data(), seed64.data() + 32, kp.encapsulation_key.data(),
                    kp.decapsulation_key.data());
  return kp;
}

base::Result<MlKem768Encapsulation> MlKem768EncapsulateDerand(const Bytes& ek, const Bytes& m32) {
  if (ek.size() != kEkSize) return base::Fail("invalid ml-kem encapsulation key");
  if (m32.size() != kMlKemMessageSize) return base::Fail("invalid ml-kem message");
  MlKem768Encapsulation out;
  out.ciphertext.resize(kCtSize);
  out.shared_secret.resize(kMlKemSharedSecretSize);
  if (!MlKem768EncapsRaw(ek.data(), m32.data(), out.ciphertext.data(), out.shared_secret.data())) {
    return base::Fail("invalid ml-kem encapsulation key");
  }
  return out;
}

base::Result<MlKem768Encapsulation> MlKem768Encapsulate(const Bytes& ek) {
  Bytes m(kMlKemMessageSize);
  if (!FillRandom(m.data(), m.size())) return base::Fail("cannot read random source");
  auto out = MlKem768EncapsulateDerand(ek, m);
  OPENSSL_cleanse(m.data(), m.size());
  return out;
}

base::Result<Bytes> MlKem768Decapsulate(const Bytes& dk, const Bytes& c) {
  if (dk.size() != kDkSize || !MlKem768CheckDecapsulationKeyRaw(dk.data())) {
    return base::Fail("invalid ml-kem decapsulation key");
  }
  if (c.size() != kCtSize) return base::Fail("invalid ml-kem ciphertext");
  Bytes k(kMlKemSharedSecretSize);
  MlKem768DecapsRaw(dk.data(), c.data(), k.data());
  return k;
}

}  // namespace vexa::crypto
