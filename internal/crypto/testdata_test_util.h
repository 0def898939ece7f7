// Test-only helpers: locating and reading this directory's testdata files, and hex conversion that
// fails the test on malformed input.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <type_traits>

#include "internal/base/encoding.h"

namespace vexa::crypto::testing {

// The testdata directory: from VEXA_SOURCE_DIR (set by CTest) when present, else the source path the
// test was compiled from.
inline std::string TestdataPath(const std::string& name) {
  const char* src = std::getenv("VEXA_SOURCE_DIR");
  std::string dir = src != nullptr && *src != '\0' ? std::string(src) + "/internal/crypto/testdata"
                                                   : std::string(VEXA_CRYPTO_TESTDATA_DIR);
  return dir + "/" + name;
}

inline std::string ReadTestdata(const std::string& name) {
  std::ifstream in(TestdataPath(name), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot open testdata file " << TestdataPath(name);
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline nlohmann::json ReadJson(const std::string& name) {
  return nlohmann::json::parse(ReadTestdata(name), nullptr, /*allow_exceptions=*/false);
}

inline base::Bytes H(std::string_view hex) {
  auto b = base::DecodeHex(hex);
  if (!b) {
    ADD_FAILURE() << "bad hex in test data: " << hex.substr(0, 40);
    return {};
  }
  return *b;
}

template <class J>
  requires std::is_same_v<J, nlohmann::json>
base::Bytes H(const J& j) {
  const std::string& s = j.template get_ref<const std::string&>();
  return H(std::string_view(s));
}

inline std::string Hx(const base::Bytes& b) { return base::Hex(b); }

}  // namespace vexa::crypto::testing
