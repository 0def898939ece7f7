/*
 * Implements HPKE in base mode. A sender encapsulates to a public key and a recipient decapsulates
 * with the private key, so that both hold the same shared secret; HpkeKeySchedule::Run then turns
 * it into a context with a key, a base nonce and an exporter secret. Seal and Open derive each
 * nonce from the context's message counter, so the two sides must process messages in the same
 * order. Entry points check the suite or KEM first, because the helpers below them do not report
 * unknown values. The one-shot functions build a context for a single message.
 */
#include "internal/crypto/hpke.h"

#include <openssl/crypto.h>

#include <string>

#include "internal/crypto/aead.h"
#include "internal/crypto/hkdf.h"
#include "internal/crypto/keccak.h"
#include "internal/crypto/random.h"
#include "internal/crypto/x25519.h"
#include "internal/crypto/xwing.h"

namespace vexa::crypto {

using base::Bytes;

namespace {

constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr size_t kNh = 32;  // HKDF-SHA256 output size
constexpr uint8_t kModeBase = 0x00;

// The view borrows the vector's storage, so it must not outlive or span a change to it.
std::string_view T(const Bytes& b) { return base::AsText(b); }

void Wipe(Bytes& b) { OPENSSL_cleanse(b.data(), b.size()); }
void Wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// Big-endian, as HPKE encodes its integers: 0x0020 becomes the bytes 00 20.
void AppendU16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xFF));
}

// Later code relies on this check: AeadOf maps what it does not recognise to ChaCha20-Poly1305,
// and Encap and Decap treat whatever is not the hybrid KEM as DHKEM.
bool KnownSuite(HpkeSuite s) {
  const bool kem = s.kem == HpkeKem::kDhkemX25519HkdfSha256 || s.kem == HpkeKem::kMlkem768X25519;
  const bool aead = s.aead == HpkeAead::kAes128Gcm || s.aead == HpkeAead::kAes256Gcm ||
                    s.aead == HpkeAead::kChaCha20Poly1305;
  return kem && aead && s.kdf == HpkeKdf::kHkdfSha256;
}

AeadAlgorithm AeadOf(HpkeAead a) {
  switch (a) {
    case HpkeAead::kAes128Gcm:
      return AeadAlgorithm::kAes128Gcm;
    case HpkeAead::kAes256Gcm:
      return AeadAlgorithm::kAes256Gcm;
    case HpkeAead::kChaCha20Poly1305:
      break;
  }
  return AeadAlgorithm::kChaCha20Poly1305;
}

// "HPKE" || kem_id || kdf_id || aead_id, for the key schedule.
std::string SuiteId(HpkeSuite s) {
  // Four letters and three 16-bit ids make 10 bytes.
  std::string id = "HPKE";
  AppendU16(id, static_cast<uint16_t>(s.kem));
  AppendU16(id, static_cast<uint16_t>(s.kdf));
  AppendU16(id, static_cast<uint16_t>(s.aead));
  return id;
}

// "KEM" || kem_id, for the KEM's own derivations.
std::string KemSuiteId(HpkeKem kem) {
  // Five bytes. The different prefix and length keep the KEM's derivations apart from those of the
  // key schedule.
  std::string id = "KEM";
  AppendU16(id, static_cast<uint16_t>(kem));
  return id;
}

// LabeledExtract(salt, label, ikm) = Extract(salt, "HPKE-v1" || suite_id || label || ikm)
Bytes LabeledExtract(std::string_view suite_id, std::string_view salt, std::string_view label,
                     std::string_view ikm) {
  std::string labeled;
  // The exact reservation means that no append reallocates, so Wipe below reaches the only copy of
  // ikm made here.
  labeled.reserve(kVersionLabel.size() + suite_id.size() + label.size() + ikm.size());
  labeled.append(kVersionLabel).append(suite_id).append(label).append(ikm);
  Bytes prk = HkdfSha256Extract(salt, labeled);
  Wipe(labeled);
  return prk;
}

// LabeledExpand(prk, label, info, L) = Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite_id || label || info, L)
base::Result<Bytes> LabeledExpand(std::string_view suite_id, std::string_view prk, std::string_view label,
                                  std::string_view info, size_t length) {
  // The length must fit the two-byte prefix. HkdfSha256Expand sets the tighter limit of 8160
  // bytes, and its error is passed on.
  if (length > 0xFFFF) return base::Fail("invalid hkdf length");
  std::string labeled;
  // With the requested length inside the input, a short output is not a prefix of a longer one
  // made from the same secret and label.
  AppendU16(labeled, static_cast<uint16_t>(length));
  labeled.append(kVersionLabel).append(suite_id).append(label).append(info);
  auto out = HkdfSha256Expand(prk, labeled, length);
  Wipe(labeled);
  return out;
}

// --- DHKEM(X25519, HKDF-SHA256) ---

// The private key of DeriveKeyPair(ikm): LabeledExpand(LabeledExtract("", "dkp_prk", ikm), "sk", "", 32).
base::Result<Bytes> DhkemDerivePrivateKey(const Bytes& ikm) {
  const std::string kem_id = KemSuiteId(HpkeKem::kDhkemX25519HkdfSha256);
  // The empty salt becomes 32 zero bytes inside HkdfSha256Extract.
  Bytes prk = LabeledExtract(kem_id, "", "dkp_prk", T(ikm));
  auto sk = LabeledExpand(kem_id, T(prk), "sk", "", kX25519KeySize);
  Wipe(prk);
  return sk;
}

base::Result<HpkeKeyPair> DhkemDeriveKeyPair(const Bytes& ikm) {
  auto sk = DhkemDerivePrivateKey(ikm);
  if (!sk) return base::Fail(sk.error());
  auto pk = X25519PublicKey(*sk);
  if (!pk) {
    // The private key is of no use without its public half, so it is cleared before the error is
    // returned.
    Wipe(*sk);
    return base::Fail(pk.error());
  }
  return HpkeKeyPair{std::move(*sk), std::move(*pk)};
}

// shared_secret = LabeledExpand(LabeledExtract("", "eae_prk", dh), "shared_secret", enc || pkR, 32)
base::Result<Bytes> DhkemExtractAndExpand(Bytes& dh, const Bytes& enc, const Bytes& pk_r) {
  const std::string kem_id = KemSuiteId(HpkeKem::kDhkemX25519HkdfSha256);
  // Binds the secret to this exchange. The order enc, then recipient key, must be the same on both
  // sides or the secrets differ.
  std::string kem_context(T(enc));
  kem_context.append(T(pk_r));
  Bytes prk = LabeledExtract(kem_id, "", "eae_prk", T(dh));
  // dh is taken by non-const reference so that it can be cleared as soon as it is used. Callers
  // must treat it as gone after this call, whether it succeeds or not.
  Wipe(dh);
  auto ss = LabeledExpand(kem_id, T(prk), "shared_secret", kem_context, 32);
  Wipe(prk);
  return ss;
}

struct Encapsulated {
  Bytes enc;
  Bytes shared_secret;
};

// The ephemeral key's public half (enc) and the DH result come from one X25519 key import.
base::Result<Encapsulated> DhkemEncap(const Bytes& pk_r, const Bytes& ikm_e) {
  // The raw X25519 call below gets bare pointers without lengths, so the size has to be checked
  // here.
  if (pk_r.size() != kX25519KeySize) return base::Fail("invalid x25519 public key");
  // ikm_e is input to a derivation and not the ephemeral key itself, so the same ikm_e always
  // gives the same enc.
  auto sk_e = DhkemDerivePrivateKey(ikm_e);
  if (!sk_e) return base::Fail("hpke encapsulation failed");
  Bytes enc(kX25519KeySize), dh(kX25519KeySize);
  const bool ok = X25519PublicAndSharedRaw(sk_e->data(), pk_r.data(), enc.data(), dh.data());
  Wipe(*sk_e);
  if (!ok) return base::Fail("hpke encapsulation failed");
  auto ss = DhkemExtractAndExpand(dh, enc, pk_r);
  if (!ss) return base::Fail("hpke encapsulation failed");
  return Encapsulated{std::move(enc), std::move(*ss)};
}

// Expects sk_r to have been size-checked by Decap, since it reaches the raw X25519 call as a bare
// pointer.
base::Result<Bytes> DhkemDecap(const Bytes& enc, const Bytes& sk_r) {
  if (enc.size() != kX25519KeySize) return base::Fail("invalid hpke encapsulated key");
  Bytes pk_r(kX25519KeySize), dh(kX25519KeySize);
  // Besides the DH result this recomputes the recipient's public key, which the caller does not
  // pass in but the KEM context needs.
  if (!X25519PublicAndSharedRaw(sk_r.data(), enc.data(), pk_r.data(), dh.data())) {
    Wipe(dh);
    return base::Fail("hpke decapsulation failed");
  }
  auto ss = DhkemExtractAndExpand(dh, enc, pk_r);
  if (!ss) return base::Fail("hpke decapsulation failed");
  return ss;
}

// --- MLKEM768-X25519 (X-Wing): its shared secret is used as it is. ---

// DeriveKeyPair(ikm): the seed is LabeledDerive(ikm, "DeriveKeyPair", "", 32) over SHAKE256, that is
// SHAKE256(ikm || "HPKE-v1" || "KEM" || kem_id || I2OSP(len(label), 2) || label || I2OSP(32, 2), 32).
base::Result<HpkeKeyPair> XWingDeriveKeyPair(const Bytes& ikm) {
  static constexpr std::string_view kLabel = "DeriveKeyPair";
  // The suffix is 7 bytes of version label, 5 of KEM id, the label length as 00 0D, the 13 label
  // bytes and the two-byte output length.
  std::string suffix(kVersionLabel);
  suffix.append(KemSuiteId(HpkeKem::kMlkem768X25519));
  AppendU16(suffix, static_cast<uint16_t>(kLabel.size()));
  suffix.append(kLabel);
  AppendU16(suffix, kXWingPrivateKeySize);
  Bytes seed(kXWingPrivateKeySize);
  Keccak shake = Keccak::Shake256();
  // Absorbing in two parts hashes the same bytes as the joined string would, without making
  // another copy of the secret ikm.
  shake.Absorb(ikm.data(), ikm.size());
  shake.Absorb(suffix.data(), suffix.size());
  shake.Squeeze(seed.data(), seed.size());
  auto pk = XWingPublicKey(seed);
  if (!pk) {
    Wipe(seed);
    return base::Fail(pk.error());
  }
  // The seed itself is the private key; the public key is derived from it.
  return HpkeKeyPair{std::move(seed), std::move(*pk)};
}

// Encap with the randomness given (`ikm_e` non-null) or fresh. A public key that the KEM refuses and a
// failing random source keep their own errors; anything else is an encapsulation failure.
base::Result<Encapsulated> Encap(HpkeKem kem, const Bytes& pk_r, const Bytes* ikm_e) {
  if (kem == HpkeKem::kMlkem768X25519) {
    // Checked ahead of the encapsulation so that a bad key keeps its specific error, and so that
    // no randomness is drawn for it.
    if (auto ok = XWingCheckPublicKey(pk_r); !ok) return base::Fail(ok.error());
    // Stays empty when the caller supplies the randomness. The wipe below then clears nothing, and
    // the caller's own buffer is left as it was.
    Bytes fresh;
    if (ikm_e == nullptr) {
      auto r = RandomBytes(kXWingEncapsulationSeedSize);
      if (!r) return base::Fail(r.error());
      fresh = std::move(*r);
    }
    auto r = XWingEncapsulateDerand(pk_r, ikm_e != nullptr ? *ikm_e : fresh);
    Wipe(fresh);
    if (!r) return base::Fail("hpke encapsulation failed");
    return Encapsulated{std::move(r->ciphertext), std::move(r->shared_secret)};
  }
  if (ikm_e != nullptr) return DhkemEncap(pk_r, *ikm_e);
  auto ikm = RandomBytes(kX25519KeySize);
  if (!ikm) return base::Fail(ikm.error());
  auto r = DhkemEncap(pk_r, *ikm);
  // Clears the random input on success and failure alike, as anyone holding it could derive the
  // ephemeral private key again.
  Wipe(*ikm);
  return r;
}

base::Result<Bytes> Decap(HpkeKem kem, const Bytes& enc, const Bytes& sk_r) {
  // Both KEMs use 32-byte private keys here, so one check covers the two branches.
  if (sk_r.size() != 32) return base::Fail("invalid hpke private key");
  if (kem == HpkeKem::kMlkem768X25519) {
    if (enc.size() != kXWingCiphertextSize) return base::Fail("invalid hpke encapsulated key");
    auto ss = XWingDecapsulate(sk_r, enc);
    if (!ss) return base::Fail("hpke decapsulation failed");
    return ss;
  }
  return DhkemDecap(enc, sk_r);
}

}  // namespace

// Builds contexts from a shared secret (RFC 9180 section 5.1, base mode: empty psk and psk_id).
class HpkeKeySchedule {
 public:
  // Consumes shared_secret: it is wiped as soon as the schedule's secret is derived, so a caller
  // cannot reuse it. Both sides must pass the same suite and info; a difference is not noticed
  // here but gives different keys, which shows when Open fails.
  static base::Result<HpkeContext> Run(HpkeSuite suite, Bytes& shared_secret, std::string_view info) {
    const std::string suite_id = SuiteId(suite);
    HpkeContext ctx;
    ctx.suite_ = suite;
    Bytes psk_id_hash = LabeledExtract(suite_id, "", "psk_id_hash", "");
    Bytes info_hash = LabeledExtract(suite_id, "", "info_hash", info);
    // The context is one mode byte and two 32-byte hashes, 65 bytes in all.
    ctx.key_schedule_context_.push_back(kModeBase);
    ctx.key_schedule_context_.insert(ctx.key_schedule_context_.end(), psk_id_hash.begin(), psk_id_hash.end());
    ctx.key_schedule_context_.insert(ctx.key_schedule_context_.end(), info_hash.begin(), info_hash.end());
    // The shared secret goes in as the salt and the pre-shared key as the input, which is empty in
    // base mode.
    ctx.secret_ = LabeledExtract(suite_id, T(shared_secret), "secret", "");
    Wipe(shared_secret);
    // A view into ctx, so that vector must stay unchanged until the three expansions are done.
    const std::string_view ksc = T(ctx.key_schedule_context_);
    // The key length follows the AEAD, 16 or 32 bytes. The labels keep the key, nonce and exporter
    // secret independent although they share one secret.
    auto key = LabeledExpand(suite_id, T(ctx.secret_), "key", ksc, AeadKeySize(AeadOf(suite.aead)));
    auto nonce = LabeledExpand(suite_id, T(ctx.secret_), "base_nonce", ksc, kAeadNonceSize);
    auto exp = LabeledExpand(suite_id, T(ctx.secret_), "exp", ksc, kNh);
    if (!key || !nonce || !exp) return base::Fail("hpke key schedule failed");
    ctx.key_ = std::move(*key);
    ctx.base_nonce_ = std::move(*nonce);
    ctx.exporter_secret_ = std::move(*exp);
    return ctx;
  }
};

HpkeContext::HpkeContext(HpkeContext&& other) noexcept { *this = std::move(other); }

HpkeContext& HpkeContext::operator=(HpkeContext&& other) noexcept {
  if (this != &other) {
    // Clears this object's old secrets first, since move assignment would free their buffers
    // without overwriting them.
    Wipe();
    suite_ = other.suite_;
    key_ = std::move(other.key_);
    base_nonce_ = std::move(other.base_nonce_);
    exporter_secret_ = std::move(other.exporter_secret_);
    key_schedule_context_ = std::move(other.key_schedule_context_);
    secret_ = std::move(other.secret_);
    seq_ = other.seq_;
    // Leaves the source empty by contract and not by chance. Seal, Open and Export test for
    // emptiness, so a moved-from context fails instead of using the same key and counter a second
    // time.
    other.key_.clear();
    other.base_nonce_.clear();
    other.exporter_secret_.clear();
    other.secret_.clear();
  }
  return *this;
}

HpkeContext::~HpkeContext() { Wipe(); }

// Overwrites the bytes but keeps the sizes, so a wiped context does not look empty; it suits only
// the moment before the buffers are replaced or destroyed. The crypto:: prefix is needed because
// this member hides the free functions of the same name.
void HpkeContext::Wipe() {
  crypto::Wipe(key_);
  crypto::Wipe(base_nonce_);
  crypto::Wipe(exporter_secret_);
  crypto::Wipe(secret_);
}

// base_nonce XOR I2OSP(seq, Nn)
Bytes HpkeContext::NextNonce() const {
  Bytes nonce = base_nonce_;
  // Works from the last byte backwards, lowest counter byte first. With seq_ = 0x0102, byte 11 of
  // the 12-byte nonce is XORed with 02 and byte 10 with 01; the first four bytes stay as they are.
  for (size_t i = 0; i < 8 && i < nonce.size(); i++) {
    nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  }
  return nonce;
}

base::Result<Bytes> HpkeContext::Seal(std::string_view aad, std::string_view plaintext) {
  if (key_.empty()) return base::Fail("hpke encryption failed");
  // Stopping at the top value means that seq_ cannot wrap to 0, which would repeat nonces under
  // the same key.
  if (seq_ == UINT64_MAX) return base::Fail("hpke message limit reached");
  Bytes nonce = NextNonce();
  auto ct = AeadSeal(AeadOf(suite_.aead), T(key_), T(nonce), aad, plaintext);
  if (!ct) return base::Fail("hpke encryption failed");
  // NextNonce does not advance the counter, so it has to happen here. A failed seal returns no
  // ciphertext, so its nonce remains available for the next message.
  seq_++;
  return ct;
}

base::Result<Bytes> HpkeContext::Open(std::string_view aad, std::string_view ciphertext) {
  if (key_.empty()) return base::Fail("hpke decryption failed");
  if (seq_ == UINT64_MAX) return base::Fail("hpke message limit reached");
  Bytes nonce = NextNonce();
  auto pt = AeadOpen(AeadOf(suite_.aead), T(key_), T(nonce), aad, ciphertext);
  if (!pt) return base::Fail("hpke decryption failed");
  // Advances only on success, so a corrupted message does not put the recipient out of step: the
  // genuine one can still be opened at the same position.
  seq_++;
  return pt;
}

base::Result<Bytes> HpkeContext::Export(std::string_view exporter_context, size_t length) const {
  // An empty exporter secret marks a moved-from context and shares the length error. The limit is
  // 255 * 32 = 8160 bytes.
  if (exporter_secret_.empty() || length > 255 * kNh) return base::Fail("invalid hpke export length");
  // Does not involve the message counter, so equal arguments give equal output at any point in the
  // context's life.
  return LabeledExpand(SuiteId(suite_), T(exporter_secret_), "sec", exporter_context, length);
}

size_t HpkeEncSize(HpkeKem kem) {
  // An unknown KEM is not reported but gets the X25519 size, here and in HpkePublicKeySize.
  return kem == HpkeKem::kMlkem768X25519 ? kXWingCiphertextSize : kX25519KeySize;
}

size_t HpkePublicKeySize(HpkeKem kem) {
  return kem == HpkeKem::kMlkem768X25519 ? kXWingPublicKeySize : kX25519KeySize;
}

namespace {

// Shared by the random and the deterministic sender; a null ikm_e asks Encap for fresh randomness.
base::Result<HpkeSender> SetupSender(HpkeSuite suite, const Bytes& pk_r, std::string_view info,
                                     const Bytes* ikm_e) {
  if (!KnownSuite(suite)) return base::Fail("unsupported hpke suite");
  auto encap = Encap(suite.kem, pk_r, ikm_e);
  if (!encap) return base::Fail(encap.error());
  auto ctx = HpkeKeySchedule::Run(suite, encap->shared_secret, info);
  if (!ctx) return base::Fail(ctx.error());
  return HpkeSender{std::move(encap->enc), std::move(*ctx)};
}

}  // namespace

base::Result<HpkeSender> HpkeSetupBaseSender(HpkeSuite suite, const Bytes& recipient_public_key,
                                             std::string_view info) {
  return SetupSender(suite, recipient_public_key, info, nullptr);
}

base::Result<HpkeSender> HpkeSetupBaseSenderDerand(HpkeSuite suite, const Bytes& recipient_public_key,
                                                   std::string_view info, const Bytes& ikm_e) {
  // The same ikm_e, key, suite and info reproduce the same context, and so the same nonces.
  // Sealing different messages in two such contexts would repeat a key and nonce pair.
  return SetupSender(suite, recipient_public_key, info, &ikm_e);
}

base::Result<HpkeContext> HpkeSetupBaseRecipient(HpkeSuite suite, const Bytes& enc,
                                                 const Bytes& recipient_private_key, std::string_view info) {
  if (!KnownSuite(suite)) return base::Fail("unsupported hpke suite");
  auto ss = Decap(suite.kem, enc, recipient_private_key);
  if (!ss) return base::Fail(ss.error());
  return HpkeKeySchedule::Run(suite, *ss, info);
}

base::Result<HpkeEncapsulation> HpkeEncapDerand(HpkeKem kem, const Bytes& recipient_public_key,
                                                const Bytes& ikm_e) {
  // KnownSuite judges a whole suite, so supported KDF and AEAD values are filled in and the
  // outcome depends on the KEM alone.
  if (!KnownSuite(HpkeSuite{kem, HpkeKdf::kHkdfSha256, HpkeAead::kAes256Gcm})) {
    return base::Fail("unsupported hpke suite");
  }
  auto r = Encap(kem, recipient_public_key, &ikm_e);
  if (!r) return base::Fail(r.error());
  return HpkeEncapsulation{std::move(r->enc), std::move(r->shared_secret)};
}

base::Result<Bytes> HpkeDecap(HpkeKem kem, const Bytes& enc, const Bytes& recipient_private_key) {
  if (!KnownSuite(HpkeSuite{kem, HpkeKdf::kHkdfSha256, HpkeAead::kAes256Gcm})) {
    return base::Fail("unsupported hpke suite");
  }
  return Decap(kem, enc, recipient_private_key);
}

base::Result<HpkeKeyPair> HpkeDeriveKeyPair(HpkeKem kem, const Bytes& ikm) {
  // Checked before the KEM, so short key material gives this error even when the KEM is unknown
  // too.
  if (ikm.size() < 32) return base::Fail("invalid hpke key material");
  if (kem == HpkeKem::kMlkem768X25519) return XWingDeriveKeyPair(ikm);
  if (kem == HpkeKem::kDhkemX25519HkdfSha256) return DhkemDeriveKeyPair(ikm);
  return base::Fail("unsupported hpke suite");
}

base::Result<HpkeSealed> HpkeSealSuite(HpkeSuite suite, const Bytes& recipient_public_key,
                                       std::string_view info, std::string_view aad, std::string_view plaintext) {
  auto sender = HpkeSetupBaseSender(suite, recipient_public_key, info);
  if (!sender) return base::Fail(sender.error());
  // The context is new and used once, so its counter is 0 and the nonce equals the base nonce.
  auto ct = sender->context.Seal(aad, plaintext);
  if (!ct) return base::Fail(ct.error());
  return HpkeSealed{std::move(sender->enc), std::move(*ct)};
}

base::Result<Bytes> HpkeOpenSuite(HpkeSuite suite, const Bytes& recipient_private_key, const Bytes& enc,
                                  std::string_view info, std::string_view aad, const Bytes& ciphertext) {
  // Rebuilds the context with its counter at 0, so this opens only the first message sealed in a
  // context.
  auto ctx = HpkeSetupBaseRecipient(suite, enc, recipient_private_key, info);
  if (!ctx) return base::Fail(ctx.error());
  return ctx->Open(aad, T(ciphertext));
}

base::Result<HpkeSealed> HpkeSeal(const Bytes& recipient_public_key, std::string_view info,
                                  std::string_view aad, std::string_view plaintext) {
  // Fixes the suite, so the output opens with HpkeOpen, or with HpkeOpenSuite when given this same
  // suite.
  return HpkeSealSuite(kHpkeProductSuite, recipient_public_key, info, aad, plaintext);
}

base::Result<Bytes> HpkeOpen(const Bytes& recipient_private_seed32, const Bytes& enc, std::string_view info,
                             std::string_view aad, const Bytes& ciphertext) {
  return HpkeOpenSuite(kHpkeProductSuite, recipient_private_seed32, enc, info, aad, ciphertext);
}

}  // namespace vexa::crypto
