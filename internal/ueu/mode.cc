#include "internal/ueu/mode.h"

namespace vexa::ueu {

int rank(std::string_view mode) {
  if (mode == "events") return 1;
  if (mode == "events_with_lines") return 2;
  if (mode == "all_lines") return 3;
  return 0;
}

base::Result<Mode> ParseMode(std::string_view text) {
  if (text.empty()) return Mode("events");
  if (rank(text) != 0) return Mode(text);
  return base::Fail("evidence_mode must be events, events_with_lines or all_lines");
}

}  // namespace vexa::ueu
