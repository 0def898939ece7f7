// Hybrid Public Key Encryption (RFC 9180), base mode, with HKDF-SHA256 and a choice of KEM and AEAD.
//
// The product uses one suite: KEM MLKEM768-X25519 (X-Wing, 0x647A), KDF HKDF-SHA256, AEAD AES-256-GCM,
// single shot (one message per encapsulation). HpkeSeal/HpkeOpen below are that suite. The generic
// layer beneath (HpkeSetupBaseSender/Recipient and HpkeContext) also speaks DHKEM(X25519, HKDF-SHA256)
// and AES-128-GCM / ChaCha20-Poly1305, so that the published vectors can check the key schedule and so
// that benchmarks can compare against the classical suite.
//
// X-Wing's shared secret enters the key schedule as it is (there is no ExtractAndExpand step, unlike
// DHKEM). Private keys of both KEMs are 32 bytes: the X-Wing seed, or the X25519 scalar.
// Secrets held by a context are wiped when it is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/encoding.h"
#include "internal/base/result.h"

namespace vexa::crypto {

enum class HpkeKem : uint16_t { kDhkemX25519HkdfSha256 = 0x0020, kMlkem768X25519 = 0x647A };
enum class HpkeKdf : uint16_t { kHkdfSha256 = 0x0001 };
enum class HpkeAead : uint16_t { kAes128Gcm = 0x0001, kAes256Gcm = 0x0002, kChaCha20Poly1305 = 0x0003 };

struct HpkeSuite {
  HpkeKem kem;
  HpkeKdf kdf;
  HpkeAead aead;
};

// The suite of every sealed request of the system.
inline constexpr HpkeSuite kHpkeProductSuite{HpkeKem::kMlkem768X25519, HpkeKdf::kHkdfSha256,
                                             HpkeAead::kAes256Gcm};

// Sizes of the KEM's encapsulated key and public key.
size_t HpkeEncSize(HpkeKem kem);
size_t HpkePublicKeySize(HpkeKem kem);

// An encryption context after the key schedule. Seal and Open each use the next sequence number; a
// context is used either for sealing (sender) or for opening (recipient).
class HpkeContext {
 public:
  HpkeContext() = default;
  HpkeContext(const HpkeContext&) = delete;
  HpkeContext& operator=(const HpkeContext&) = delete;
  HpkeContext(HpkeContext&& other) noexcept;
  HpkeContext& operator=(HpkeContext&& other) noexcept;
  ~HpkeContext();

  // Errors: "hpke encryption failed", "hpke message limit reached".
  base::Result<base::Bytes> Seal(std::string_view aad, std::string_view plaintext);
  // Errors: "hpke decryption failed", "hpke message limit reached".
  base::Result<base::Bytes> Open(std::string_view aad, std::string_view ciphertext);
  // Secret export (RFC 9180 section 5.3); `length` at most 255 * 32.
  base::Result<base::Bytes> Export(std::string_view exporter_context, size_t length) const;

  // Key schedule outputs, for known-answer tests.
  const base::Bytes& key() const { return key_; }
  const base::Bytes& base_nonce() const { return base_nonce_; }
  const base::Bytes& exporter_secret() const { return exporter_secret_; }
  const base::Bytes& key_schedule_context() const { return key_schedule_context_; }
  const base::Bytes& secret() const { return secret_; }
  uint64_t sequence() const { return seq_; }

 private:
  friend class HpkeKeySchedule;
  void Wipe();
  base::Bytes NextNonce() const;

  HpkeSuite suite_{kHpkeProductSuite};
  base::Bytes key_;
  base::Bytes base_nonce_;
  base::Bytes exporter_secret_;
  base::Bytes key_schedule_context_;
  base::Bytes secret_;
  uint64_t seq_ = 0;
};

struct HpkeSender {
  base::Bytes enc;  // the encapsulated key to send along
  HpkeContext context;
};

// SetupBaseS: encapsulates to `recipient_public_key` with fresh randomness and runs the key schedule.
// Errors: the KEM's refusal of the public key ("invalid x-wing public key", "invalid x25519 public
// key"), "cannot read random source", "hpke encapsulation failed".
base::Result<HpkeSender> HpkeSetupBaseSender(HpkeSuite suite, const base::Bytes& recipient_public_key,
                                             std::string_view info);
// The same with the encapsulation's randomness given: for DHKEM the `ikm` of DeriveKeyPair for the
// ephemeral key; for X-Wing the 64-byte encapsulation seed. For known-answer tests only.
base::Result<HpkeSender> HpkeSetupBaseSenderDerand(HpkeSuite suite,
                                                   const base::Bytes& recipient_public_key,
                                                   std::string_view info, const base::Bytes& ikm_e);

// SetupBaseR: decapsulates `enc` with the recipient's private key and runs the key schedule.
// Errors: "invalid hpke private key", "invalid hpke encapsulated key", "hpke decapsulation failed".
base::Result<HpkeContext> HpkeSetupBaseRecipient(HpkeSuite suite, const base::Bytes& enc,
                                                 const base::Bytes& recipient_private_key,
                                                 std::string_view info);

// The KEM step alone (Encap with given randomness, and Decap), for known-answer tests of the shared
// secret. Errors as for the setup functions.
struct HpkeEncapsulation {
  base::Bytes enc;
  base::Bytes shared_secret;  // wipe after use
};
base::Result<HpkeEncapsulation> HpkeEncapDerand(HpkeKem kem, const base::Bytes& recipient_public_key,
                                                const base::Bytes& ikm_e);
base::Result<base::Bytes> HpkeDecap(HpkeKem kem, const base::Bytes& enc,
                                    const base::Bytes& recipient_private_key);

// DeriveKeyPair of the KEM: the private key and public key made from `ikm` (at least 32 bytes).
struct HpkeKeyPair {
  base::Bytes private_key;
  base::Bytes public_key;
};
base::Result<HpkeKeyPair> HpkeDeriveKeyPair(HpkeKem kem, const base::Bytes& ikm);

// --- The product suite, single shot. ---

struct HpkeSealed {
  base::Bytes enc;         // 1120 bytes
  base::Bytes ciphertext;  // plaintext length + 16
};

// Seals `plaintext` to the 1216-byte X-Wing public key with fresh randomness.
base::Result<HpkeSealed> HpkeSeal(const base::Bytes& recipient_public_key, std::string_view info,
                                  std::string_view aad, std::string_view plaintext);

// Opens a message sealed by HpkeSeal with the recipient's 32-byte X-Wing seed.
// Errors: "invalid hpke private key", "invalid hpke encapsulated key", "hpke decryption failed".
base::Result<base::Bytes> HpkeOpen(const base::Bytes& recipient_private_seed32, const base::Bytes& enc,
                                   std::string_view info, std::string_view aad,
                                   const base::Bytes& ciphertext);

// Generic single shot over any suite.
base::Result<HpkeSealed> HpkeSealSuite(HpkeSuite suite, const base::Bytes& recipient_public_key,
                                       std::string_view info, std::string_view aad,
                                       std::string_view plaintext);
base::Result<base::Bytes> HpkeOpenSuite(HpkeSuite suite, const base::Bytes& recipient_private_key,
                                        const base::Bytes& enc, std::string_view info,
                                        std::string_view aad, const base::Bytes& ciphertext);

}  // namespace vexa::crypto
