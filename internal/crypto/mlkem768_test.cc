/*
 * Checks the KEM against published vectors, against an accumulated hash over 10,000 rounds, and
 * against its own rejection rule. Vector tests parse a data file, run key generation,
 * encapsulation and decapsulation through the Bytes functions and compare whole outputs. The
 * accumulated test and the memcheck test call the raw functions on fixed buffers instead.
 * Derandomised encapsulation is used wherever an exact ciphertext is expected, because the message
 * then comes from the test. Case counts are asserted so that a short or misread data file cannot
 * pass by looping over nothing.
 */
#include "internal/crypto/mlkem768.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include "internal/crypto/keccak.h"
#include "internal/crypto/random.h"
#include "internal/crypto/testdata_test_util.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
// Marking changes only memcheck's view of the bytes, not their values, and the mark follows copies
// and arithmetic into derived data.
#define MARK_SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED(p, n)
#define MARK_PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED(p, n)
#else
// Without the valgrind header the arguments are dropped unevaluated, so they must have no side
// effects.
#define MARK_SECRET(p, n) ((void)0)
#define MARK_PUBLIC(p, n) ((void)0)
#endif

namespace vexa::crypto {
namespace {

using base::Bytes;
using testing::H;

// Copies `a` first, so neither input changes. Besides joining d and z, it makes inputs that are
// one byte too long.
Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Byte strings of a few kilobytes: compare without printing them whole.
#define EXPECT_BYTES_EQ(a, b) EXPECT_TRUE((a) == (b)) << #a " differs from " #b
// The argument appears twice in the expansion, so pass a variable rather than a call. On failure
// it returns from the enclosing function, which must therefore return void.
#define ASSERT_OK(r) ASSERT_TRUE(r) << (r).error().message()

// Recomputes SHAKE256(z || c) independently of the decapsulation code. z is the last 32 bytes of
// dk, offsets 2368 to 2399, after the key's stored hash.
Bytes ImplicitRejectionKey(const Bytes& dk, const Bytes& c) {
  Keccak j = Keccak::Shake256();
  j.Absorb(dk.data() + dk.size() - 32, 32);
  j.Absorb(c.data(), c.size());
  Bytes k(32);
  j.Squeeze(k.data(), k.size());
  return k;
}

TEST(MlKem768Test, AcvpKeyGen) {
  auto doc = testing::ReadJson("mlkem768_acvp_keygen.json");
  // A reference into `doc`, which must outlive the loop.
  const auto& tests = doc["testGroups"][0]["tests"];
  ASSERT_EQ(tests.size(), 25u);
  for (const auto& t : tests) {
    SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
    auto kp = MlKem768KeyGen(Concat(H(t["d"]), H(t["z"])));
    ASSERT_OK(kp);
    EXPECT_BYTES_EQ(kp->encapsulation_key, H(t["ek"]));
    EXPECT_BYTES_EQ(kp->decapsulation_key, H(t["dk"]));
  }
}

TEST(MlKem768Test, AcvpEncapsulationDecapsulationAndKeyChecks) {
  auto doc = testing::ReadJson("mlkem768_acvp_encapdecap.json");
  std::map<std::string, int> seen;
  for (const auto& group : doc["testGroups"]) {
    const std::string function = group["function"].get<std::string>();
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(function + " tcId " + std::to_string(t["tcId"].get<int>()));
      // A new name starts at zero, so the tally also records functions the chain below does not
      // know.
      seen[function]++;
      if (function == "encapsulation") {
        auto r = MlKem768EncapsulateDerand(H(t["ek"]), H(t["m"]));
        ASSERT_OK(r);
        EXPECT_BYTES_EQ(r->ciphertext, H(t["c"]));
        EXPECT_BYTES_EQ(r->shared_secret, H(t["k"]));
      } else if (function == "decapsulation") {
        auto k = MlKem768Decapsulate(H(t["dk"]), H(t["c"]));
        ASSERT_OK(k);
        EXPECT_BYTES_EQ(*k, H(t["k"]));
      } else if (function == "encapsulationKeyCheck") {
        // The message content cannot cause a refusal, only its length can, so with 32 bytes the
        // result depends on the encapsulation key alone.
        auto r = MlKem768EncapsulateDerand(H(t["ek"]), Bytes(32, 0));
        EXPECT_EQ(static_cast<bool>(r), t["testPassed"].get<bool>());
      } else if (function == "decapsulationKeyCheck") {
        // A ciphertext of the right size never causes an error, whatever it holds: a mismatch only
        // selects the rejection key. The result therefore reflects the check of dk.
        auto r = MlKem768Decapsulate(H(t["dk"]), Bytes(kMlKem768CiphertextSize, 0));
        EXPECT_EQ(static_cast<bool>(r), t["testPassed"].get<bool>());
      } else {
        ADD_FAILURE() << "unknown function";
      }
    }
  }
  // Comparing the whole map fails on a missing group as well as on an extra one.
  EXPECT_EQ(seen, (std::map<std::string, int>{{"encapsulation", 25},
                                              {"decapsulation", 10},
                                              {"encapsulationKeyCheck", 10},
                                              {"decapsulationKeyCheck", 10}}));
}

// Valid cases: KeyGen(seed) gives ek and Decaps(dk, c) gives K (including the implicit rejections);
// invalid cases (wrong seed or ciphertext length) are refused.
TEST(MlKem768Test, WycheproofDecapsulation) {
  auto doc = testing::ReadJson("mlkem768_wycheproof_test.json");
  int valid = 0, invalid = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + " " + t.value("comment", ""));
      const std::string result = t["result"].get<std::string>();
      auto kp = MlKem768KeyGen(H(t["seed"]));
      if (result == "valid") {
        valid++;
        ASSERT_OK(kp);
        EXPECT_BYTES_EQ(kp->encapsulation_key, H(t["ek"]));
        // Uses the dk just generated, so a key generation mistake confined to dk would show up
        // here.
        auto k = MlKem768Decapsulate(kp->decapsulation_key, H(t["c"]));
        ASSERT_OK(k);
        EXPECT_BYTES_EQ(*k, H(t["K"]));
      } else {
        invalid++;
        EXPECT_EQ(result, "invalid");
        // The refusal may come from either stage: a bad seed length stops key generation, a bad
        // ciphertext length stops decapsulation. The short circuit keeps `kp` from being
        // dereferenced when it holds an error.
        EXPECT_TRUE(!kp || !MlKem768Decapsulate(kp->decapsulation_key, H(t["c"])));
      }
    }
  }
  EXPECT_EQ(valid, 153);
  EXPECT_EQ(invalid, 40);
}

TEST(MlKem768Test, WycheproofEncapsulation) {
  auto doc = testing::ReadJson("mlkem768_wycheproof_encaps_test.json");
  int valid = 0, invalid = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + " " + t.value("comment", ""));
      auto r = MlKem768EncapsulateDerand(H(t["ek"]), H(t["m"]));
      if (t["result"].get<std::string>() == "valid") {
        valid++;
        ASSERT_OK(r);
        EXPECT_BYTES_EQ(r->ciphertext, H(t["c"]));
        EXPECT_BYTES_EQ(r->shared_secret, H(t["K"]));
      } else {
        invalid++;
        // Must stop here on success, since the next line reads the error.
        ASSERT_FALSE(r);
        // Wrong key size and a failed modulus check share this text, but a refusal over the
        // message length would not match it.
        EXPECT_EQ(r.error().message(), "invalid ml-kem encapsulation key");
      }
    }
  }
  EXPECT_EQ(valid, 133);
  EXPECT_EQ(invalid, 132);
}

// A matrix entry that needs more than 575 bytes of SHAKE128 output.
TEST(MlKem768Test, CctvUnluckySample) {
  // Each entry is three whitespace-separated tokens: a name, a separator that is read and ignored,
  // and a hex value.
  std::istringstream in(testing::ReadTestdata("mlkem768_cctv_unlucky.txt"));
  std::map<std::string, Bytes> v;
  std::string name, eq, hex;
  while (in >> name >> eq >> hex) v[name] = H(hex);
  // The lookups below use seven names, and `v[...]` would silently create an empty value for a
  // missing one.
  ASSERT_EQ(v.size(), 7u);
  auto kp = MlKem768KeyGen(Concat(v["d"], v["z"]));
  ASSERT_OK(kp);
  EXPECT_BYTES_EQ(kp->encapsulation_key, v["ek"]);
  EXPECT_BYTES_EQ(kp->decapsulation_key, v["dk"]);
  // Encapsulation expands the matrix again, transposed, so it meets the same long sample. Three
  // 168-byte blocks give 504 bytes, so passing 575 takes at least a fourth.
  auto enc = MlKem768EncapsulateDerand(v["ek"], v["m"]);
  ASSERT_OK(enc);
  EXPECT_BYTES_EQ(enc->ciphertext, v["c"]);
  EXPECT_BYTES_EQ(enc->shared_secret, v["K"]);
  auto k = MlKem768Decapsulate(v["dk"], v["c"]);
  ASSERT_OK(k);
  EXPECT_BYTES_EQ(*k, v["K"]);
}

// 10 000 key generations, encapsulations and decapsulations (valid and random ciphertexts) driven by a
// SHAKE128 stream, with every output absorbed into a second SHAKE128.
TEST(MlKem768Test, CctvAccumulated10000) {
  auto doc = testing::ReadJson("mlkem768_cctv_accumulated.json");
  const std::string expected = doc["expected"]["10000"].get<std::string>();
  // Nothing is absorbed, so the first Squeeze pads an empty input and the stream is the same on
  // every run.
  Keccak rng = Keccak::Shake128();
  Keccak acc = Keccak::Shake128();
  uint8_t d[32], z[32], m[32], ct_random[kMlKem768CiphertextSize];
  uint8_t ek[kMlKem768EncapsulationKeySize], dk[kMlKem768DecapsulationKeySize], ct[kMlKem768CiphertextSize];
  uint8_t k[32], k2[32], k_rej[32];
  for (int i = 0; i < 10000; i++) {
    // The order and sizes of these four reads are part of the expected result. Each round takes 32
    // + 32 + 32 + 1088 = 1184 bytes, and any change shifts all later inputs.
    rng.Squeeze(d, sizeof d);
    rng.Squeeze(z, sizeof z);
    rng.Squeeze(m, sizeof m);
    rng.Squeeze(ct_random, sizeof ct_random);
    MlKem768KeyGenRaw(d, z, ek, dk);
    ASSERT_TRUE(MlKem768EncapsRaw(ek, m, ct, k));
    MlKem768DecapsRaw(dk, ct, k2);
    ASSERT_EQ(std::memcmp(k, k2, 32), 0) << "test " << i;
    // This key has no expected value of its own here; it is checked only through the accumulated
    // hash.
    MlKem768DecapsRaw(dk, ct_random, k_rej);
    // The order matters here too. k2 is left out because it has just been shown equal to k.
    acc.Absorb(ek, sizeof ek);
    acc.Absorb(dk, sizeof dk);
    acc.Absorb(ct, sizeof ct);
    acc.Absorb(k, sizeof k);
    acc.Absorb(k_rej, sizeof k_rej);
  }
  uint8_t out[32];
  // Squeezed once after the loop, because a sponge cannot absorb again after its first Squeeze.
  acc.Squeeze(out, sizeof out);
  EXPECT_EQ(base::Hex(std::string_view(reinterpret_cast<char*>(out), sizeof out)), expected);
}

TEST(MlKem768Test, RoundTripAndImplicitRejection) {
  for (int i = 0; i < 4; i++) {
    auto seed = RandomBytes(kMlKemSeedSize);
    ASSERT_OK(seed);
    auto kp = MlKem768KeyGen(*seed);
    ASSERT_OK(kp);
    auto enc = MlKem768Encapsulate(kp->encapsulation_key);
    ASSERT_OK(enc);
    auto k = MlKem768Decapsulate(kp->decapsulation_key, enc->ciphertext);
    ASSERT_OK(k);
    EXPECT_EQ(*k, enc->shared_secret);

    // A flipped bit anywhere (first byte, inside u, inside v) gives the rejection key, not an error.
    for (size_t pos : {size_t{0}, size_t{500}, kMlKem768CiphertextSize - 1}) {
      // A fresh copy for each position, so exactly one bit differs from the valid ciphertext. u
      // fills bytes 0 to 959 and v 960 to 1087, so 500 falls in u's second polynomial and 1087 is
      // v's last byte.
      Bytes c = enc->ciphertext;
      c[pos] ^= 0x04;
      auto rej = MlKem768Decapsulate(kp->decapsulation_key, c);
      ASSERT_OK(rej);
      EXPECT_NE(*rej, enc->shared_secret);
      // Inequality alone would accept any wrong key; this pins the exact one, hashed over the
      // altered ciphertext.
      EXPECT_EQ(*rej, ImplicitRejectionKey(kp->decapsulation_key, c));
    }
  }
}

// Run under valgrind memcheck, this is a constant-time check: the secret inputs (d, z, the message and
// the decapsulation key derived from them) are marked as undefined memory, so memcheck reports every
// branch and every memory index that depends on them, on the valid and on the implicit-rejection path.
// Outputs are marked defined again before the test looks at them. Outside valgrind it is a round trip.
TEST(MlKem768Test, SecretsSteerNoBranchOrIndex) {
  uint8_t d[32], z[32], m[32];
  for (int i = 0; i < 32; i++) {
    d[i] = static_cast<uint8_t>(i);
    z[i] = static_cast<uint8_t>(3 * i + 1);
    m[i] = static_cast<uint8_t>(7 * i + 2);
  }
  static uint8_t ek[kMlKem768EncapsulationKeySize], dk[kMlKem768DecapsulationKeySize];
  uint8_t c[kMlKem768CiphertextSize], k[32], k_dec[32], k_rej[32];
  MARK_SECRET(d, sizeof d);
  MARK_SECRET(z, sizeof z);
  MARK_SECRET(m, sizeof m);
  MlKem768KeyGenRaw(d, z, ek, dk);
  // Needed before encapsulation, whose modulus check exits early and so branches on ek. dk stays
  // marked, except for the copy of rho inside it, which key generation declassifies because matrix
  // sampling branches on it.
  MARK_PUBLIC(ek, sizeof ek);
  ASSERT_TRUE(MlKem768EncapsRaw(ek, m, c, k));
  MARK_PUBLIC(c, sizeof c);
  // The raw function is used because the checked one branches on the result of hashing dk, which
  // memcheck would report.
  MlKem768DecapsRaw(dk, c, k_dec);
  // Byte 100 lies in u, so re-encryption no longer matches and the next call selects the rejection
  // key.
  c[100] ^= 1;
  MlKem768DecapsRaw(dk, c, k_rej);
  // The comparisons below branch on these bytes, so they must be defined first.
  MARK_PUBLIC(k, sizeof k);
  MARK_PUBLIC(k_dec, sizeof k_dec);
  MARK_PUBLIC(k_rej, sizeof k_rej);
  EXPECT_EQ(std::memcmp(k, k_dec, 32), 0);
  EXPECT_NE(std::memcmp(k, k_rej, 32), 0);
}

TEST(MlKem768Test, WrongSizesAreRefused) {
  auto kp = MlKem768KeyGen(Bytes(64, 7));
  ASSERT_OK(kp);
  auto enc = MlKem768EncapsulateDerand(kp->encapsulation_key, Bytes(32, 1));
  ASSERT_OK(enc);
  const Bytes& ek = kp->encapsulation_key;
  const Bytes& dk = kp->decapsulation_key;
  const Bytes& c = enc->ciphertext;

  EXPECT_FALSE(MlKem768KeyGen(Bytes(63)));
  EXPECT_FALSE(MlKem768KeyGen(Bytes(65)));
  EXPECT_FALSE(MlKem768EncapsulateDerand(Bytes(ek.begin(), ek.end() - 1), Bytes(32)));
  EXPECT_FALSE(MlKem768EncapsulateDerand(Concat(ek, Bytes(1)), Bytes(32)));
  EXPECT_FALSE(MlKem768EncapsulateDerand(ek, Bytes(31)));
  // The random message is drawn before the key size is checked, and the empty key is then refused.
  EXPECT_FALSE(MlKem768Encapsulate(Bytes()));
  EXPECT_FALSE(MlKem768Decapsulate(dk, Bytes(c.begin(), c.end() - 1)));
  EXPECT_FALSE(MlKem768Decapsulate(dk, Concat(c, Bytes(1))));
  EXPECT_FALSE(MlKem768Decapsulate(Bytes(dk.begin(), dk.end() - 1), c));
  // The size stays right, so only the hash check can refuse this key. Offset 2360 is byte 24 of
  // the hash stored at 2336 to 2367.
  Bytes bad_hash = dk;
  bad_hash[kMlKem768DecapsulationKeySize - 40] ^= 1;  // inside H(ek)
  EXPECT_FALSE(MlKem768Decapsulate(bad_hash, c));
}

}  // namespace
}  // namespace vexa::crypto
