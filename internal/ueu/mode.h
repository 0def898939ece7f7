// The evidence mode: how much raw log material the agent may send ("events", "events_with_lines",
// "all_lines"). An identity carries the mode ceiling its service granted; ParseMode validates a mode
// text wherever one is read.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace vexa::ueu {

// A mode is its text; only the three names above are valid.
using Mode = std::string;

// rank orders the modes: "events" 1, "events_with_lines" 2, "all_lines" 3, any other text 0.
int rank(std::string_view mode);

// ParseMode returns "events" for the empty text and a valid mode unchanged; any other text fails with
// "evidence_mode must be events, events_with_lines or all_lines". Letter case is significant.
base::Result<Mode> ParseMode(std::string_view text);

}  // namespace vexa::ueu
