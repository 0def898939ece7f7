// A fixed Ed25519 key for tests: the first test vector of RFC 8032 (section 7.1), and an agent
// identifier to go with it.
#pragma once

#include "internal/base/encoding.h"

namespace vexa::ueu::testdata {

inline constexpr const char* kAgentID = "00000000-0000-4000-8000-000000000000";

inline base::Bytes Seed() {
  return *base::DecodeHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
}

inline base::Bytes PublicKey() {
  return *base::DecodeHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

}  // namespace vexa::ueu::testdata
