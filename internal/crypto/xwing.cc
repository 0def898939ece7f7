/*
 * Implements key derivation, encapsulation and decapsulation for the hybrid KEM by running
 * ML-KEM-768 and X25519 side by side. Expand turns a seed into both private keys, and Combine
 * hashes both secrets with the X25519 share and public key into the final secret. The two
 * directions must feed Combine the same values in the same order, or they disagree. Intermediate
 * secrets sit in local buffers that are wiped before the functions return.
 */
#include "internal/crypto/xwing.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "internal/crypto/keccak.h"
#include "internal/crypto/mlkem768.h"
#include "internal/crypto/random.h"
#include "internal/crypto/x25519.h"

namespace vexa::crypto {

using base::Bytes;

namespace {

constexpr size_t kEkM = kMlKem768EncapsulationKeySize;
constexpr size_t kCtM = kMlKem768CiphertextSize;
// Pins the layout that the pointer arithmetic below relies on: 1184 + 32 = 1216 and 1088 + 32 =
// 1120, with the X25519 part last.
static_assert(kXWingPublicKeySize == kEkM + kX25519KeySize);
static_assert(kXWingCiphertextSize == kCtM + kX25519KeySize);

// The expanded private key: ML-KEM keys and the X25519 key pair. Wiped on destruction.
struct ExpandedKey {
  uint8_t dk_m[kMlKem768DecapsulationKeySize];
  uint8_t pk[kXWingPublicKeySize];  // ek_M || pk_X
  uint8_t sk_x[32];
  ~ExpandedKey() { OPENSSL_cleanse(this, sizeof *this); }
};

// SHAKE256(seed, 96) = d || z || sk_X. Fills dk_m, the ML-KEM half of pk, and sk_x; the X25519 public
// key is left to the caller, which can often compute it together with a shared secret.
void Expand(const uint8_t seed[32], ExpandedKey& key) {
  uint8_t expanded[96];
  Keccak shake = Keccak::Shake256();
  shake.Absorb(seed, 32);
  shake.Squeeze(expanded, sizeof expanded);
  // Bytes 0 to 31 are d, 32 to 63 are z, and 64 to 95 become sk_x.
  MlKem768KeyGenRaw(expanded, expanded + 32, key.pk, key.dk_m);
  std::memcpy(key.sk_x, expanded + 64, 32);
  OPENSSL_cleanse(expanded, sizeof expanded);
}

// SHA3-256(ss_M || ss_X || ct_X || pk_X || "\.//^\").
void Combine(const uint8_t ss_m[32], const uint8_t ss_x[32], const uint8_t ct_x[32], const uint8_t pk_x[32],
             uint8_t out[32]) {
  // A byte array has no terminating NUL, so sizeof is 6 and nothing extra is hashed.
  static const uint8_t kLabel[6] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};
  Keccak h = Keccak::Sha3_256();
  h.Absorb(ss_m, 32);
  h.Absorb(ss_x, 32);
  h.Absorb(ct_x, 32);
  h.Absorb(pk_x, 32);
  h.Absorb(kLabel, sizeof kLabel);
  h.Squeeze(out, 32);
}

}  // namespace

base::Result<Bytes> XWingPublicKey(const Bytes& seed32) {
  if (seed32.size() != kXWingPrivateKeySize) return base::Fail("invalid x-wing private key");
  auto key = std::make_unique<ExpandedKey>();
  Expand(seed32.data(), *key);
  // Expand leaves the last 32 bytes of pk unset, so they must be filled before pk is copied out.
  if (!X25519PublicKeyRaw(key->sk_x, key->pk + kEkM)) return base::Fail("invalid x-wing private key");
  return Bytes(key->pk, key->pk + kXWingPublicKeySize);
}

base::Result<void> XWingCheckPublicKey(const Bytes& public_key) {
  // The size is tested first because the raw check gets a bare pointer and no length.
  if (public_key.size() != kXWingPublicKeySize || !MlKem768CheckEncapsulationKeyRaw(public_key.data())) {
    return base::Fail("invalid x-wing public key");
  }
  return {};
}

base::Result<XWingEncapsulation> XWingEncapsulateDerand(const Bytes& public_key, const Bytes& eseed64) {
  if (auto ok = XWingCheckPublicKey(public_key); !ok) return base::Fail(ok.error());
  if (eseed64.size() != kXWingEncapsulationSeedSize) return base::Fail("x-wing encapsulation failed");
  const uint8_t* pk_x = public_key.data() + kEkM;
  const uint8_t* ek_x = eseed64.data() + 32;

  XWingEncapsulation out;
  out.ciphertext.resize(kXWingCiphertextSize);
  out.shared_secret.resize(kXWingSharedSecretSize);
  uint8_t* ct_x = out.ciphertext.data() + kCtM;
  uint8_t ss_m[32], ss_x[32];
  // The X25519 step writes its share at offset 1088 and ML-KEM fills the bytes before it. A
  // low-order pk_x fails in the first call, so ML-KEM does not run.
  bool ok = X25519PublicAndSharedRaw(ek_x, pk_x, ct_x, ss_x) &&
            MlKem768EncapsRaw(public_key.data(), eseed64.data(), out.ciphertext.data(), ss_m);
  if (ok) Combine(ss_m, ss_x, ct_x, pk_x, out.shared_secret.data());
  OPENSSL_cleanse(ss_m, sizeof ss_m);
  OPENSSL_cleanse(ss_x, sizeof ss_x);
  if (!ok) {
    OPENSSL_cleanse(out.shared_secret.data(), out.shared_secret.size());
    return base::Fail("x-wing encapsulation failed");
  }
  return out;
}

base::Result<XWingEncapsulation> XWingEncapsulate(const Bytes& public_key) {
  // Checked before drawing randomness, so a bad key is reported as such even if the random source
  // would fail.
  if (auto ok = XWingCheckPublicKey(public_key); !ok) return base::Fail(ok.error());
  Bytes eseed(kXWingEncapsulationSeedSize);
  if (!FillRandom(eseed.data(), eseed.size())) return base::Fail("cannot read random source");
  auto out = XWingEncapsulateDerand(public_key, eseed);
  // Wiped on success and failure alike: with the public key, this seed is enough to recompute the
  // secret.
  OPENSSL_cleanse(eseed.data(), eseed.size());
  return out;
}

base::Result<Bytes> XWingDecapsulate(const Bytes& seed32, const Bytes& ciphertext) {
  if (seed32.size() != kXWingPrivateKeySize) return base::Fail("invalid x-wing private key");
  if (ciphertext.size() != kXWingCiphertextSize) return base::Fail("invalid x-wing ciphertext");
  auto key = std::make_unique<ExpandedKey>();
  Expand(seed32.data(), *key);
  const uint8_t* ct_x = ciphertext.data() + kCtM;
  uint8_t ss_m[32], ss_x[32];
  Bytes ss(kXWingSharedSecretSize);
  // There is no result to test: under implicit rejection a tampered ciphertext still gives an
  // ss_m, only a different one.
  MlKem768DecapsRaw(key->dk_m, ciphertext.data(), ss_m);
  // One import of sk_x gives both the pk_X that Expand left unset, which Combine needs, and ss_x.
  const bool ok = X25519PublicAndSharedRaw(key->sk_x, ct_x, key->pk + kEkM, ss_x);
  if (ok) Combine(ss_m, ss_x, ct_x, key->pk + kEkM, ss.data());
  OPENSSL_cleanse(ss_m, sizeof ss_m);
  OPENSSL_cleanse(ss_x, sizeof ss_x);
  if (!ok) return base::Fail("x-wing decapsulation failed");
  return ss;
}

}  // namespace vexa::crypto
