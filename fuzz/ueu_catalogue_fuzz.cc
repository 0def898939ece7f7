// Fuzzes the catalogue document reader: any input must either be refused with an error or yield a
// catalogue that meets every rule the reader promises.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/ueu/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cat = vexa::ueu::ParseCatalogue(text);
  if (!cat) return 0;
  if (cat->Ref.ID.empty() || cat->Ref.Version.empty() || cat->EventTypes.empty()) __builtin_trap();
  for (const auto& [name, et] : cat->EventTypes) {
    if (!vexa::ueu::ValidEventTypeName(name)) __builtin_trap();
    if (et.Class != "observation" && et.Class != "event") __builtin_trap();
    for (const auto* block : {&et.Facts, &et.Attributes}) {
      for (const auto& [field, spec] : *block) {
        if (!vexa::ueu::ValidFieldName(field)) __builtin_trap();
        if (spec.Classification == "personal_data" || spec.Classification == "authentication_secret") {
          __builtin_trap();
        }
      }
    }
    if (!cat->Type(name)) __builtin_trap();
  }
  return 0;
}
