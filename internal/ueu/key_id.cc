#include "internal/ueu/key_id.h"

#include <re2/re2.h>

#include "internal/crypto/hash.h"

namespace vexa::ueu {

std::string KeyID(std::string_view agent_id, const base::Bytes& public_key) {
  base::Bytes digest = crypto::Sha256(public_key);
  digest.resize(8);
  std::string out(agent_id);
  out += ':';
  out += base::Hex(digest);
  return out;
}

bool ValidKeyID(std::string_view key_id) {
  static const RE2 re("[0-9a-f-]{36}:[0-9a-f]{16}");
  return RE2::FullMatch(re2::StringPiece(key_id.data(), key_id.size()), re);
}

}  // namespace vexa::ueu
