// Fuzzes the canonical writer over JSON trees parsed from arbitrary bytes: it must either refuse the
// tree with an error that wraps ErrCanonical, or write bytes that parse back to the same data and are
// written again byte for byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/ueu/canonical.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json tree = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (tree.is_discarded()) return 0;
  auto first = vexa::ueu::Canonical(tree);
  if (!first) {
    if (!vexa::base::Is(first.error(), vexa::ueu::ErrCanonical())) __builtin_trap();
    return 0;
  }
  if (!vexa::base::ValidUTF8(*first)) __builtin_trap();
  nlohmann::json again = nlohmann::json::parse(*first, nullptr, false);
  if (again.is_discarded() || again != tree) __builtin_trap();
  auto second = vexa::ueu::Canonical(again);
  if (!second || *second != *first) __builtin_trap();
  return 0;
}
