// Fuzzes field conversion under the embedded catalogue. The input is read as lines "name=text"; the
// first byte picks the event type. Whatever the input, every stored field must respect its limits and
// be writable in canonical form, and every refused field must appear as a rejection, never as a field.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/ueu/canonical.h"
#include "internal/ueu/catalogue.h"
#include "internal/ueu/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vexa::ueu::Catalogue cat = vexa::ueu::VEXA();
  if (size == 0) return 0;
  auto it = cat.EventTypes.begin();
  std::advance(it, data[0] % cat.EventTypes.size());
  const vexa::ueu::EventType& et = it->second;
  const bool observation = et.Class == "observation";

  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::map<std::string, std::string> values;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos) values[std::string(line.substr(0, eq))] = line.substr(eq + 1);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  auto c = vexa::ueu::Convert(observation ? et.Facts : et.Attributes,
                              observation ? et.AdditionalFacts : et.AdditionalAttributes,
                              et.Prohibited, values);
  if (c.Fields.size() > vexa::ueu::MaxFields) __builtin_trap();
  if (!vexa::ueu::Canonical(c.Fields)) __builtin_trap();
  for (const auto& [name, value] : c.Fields.items()) {
    if (!vexa::ueu::ValidFieldName(name)) __builtin_trap();
    for (const auto& p : et.Prohibited) {
      if (p == name) __builtin_trap();
    }
    if (value.is_string() && value.get_ref<const std::string&>().size() > vexa::ueu::MaxString) {
      __builtin_trap();
    }
    if (value.is_array() && value.size() > vexa::ueu::MaxListItems) __builtin_trap();
  }
  for (const auto& r : c.Rejections) {
    if (c.Fields.contains(r.Field)) __builtin_trap();
  }
  return 0;
}
