#include "internal/ueu/evidence_id.h"

#include <re2/re2.h>

#include "internal/crypto/random.h"

namespace vexa::ueu {

std::string evidenceIDFrom(base::Time instant, const std::array<uint8_t, 10>& random) {
  uint8_t b[16];
  // Unix milliseconds, rounded down also before the epoch; the low 48 bits go big-endian into bytes 0-5.
  auto ms = static_cast<uint64_t>(
      std::chrono::floor<std::chrono::milliseconds>(instant.time_since_epoch()).count());
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  for (int i = 0; i < 10; ++i) b[6 + i] = random[i];
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x70);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

base::Result<std::string> NewEvidenceID(base::Time instant) {
  std::array<uint8_t, 10> random;
  if (!crypto::FillRandom(random.data(), random.size())) {
    return base::Fail("cannot generate evidence identifier");
  }
  return evidenceIDFrom(instant, random);
}

bool ValidEvidenceID(std::string_view id) {
  static const RE2 re("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), re);
}

}  // namespace vexa::ueu
