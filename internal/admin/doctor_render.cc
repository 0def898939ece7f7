#include "internal/admin/doctor_checks.h"

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vexa::admin {

using Json = nlohmann::ordered_json;
using Level = DoctorCheck::Level;

const char* levelName(Level l) {
  switch (l) {
    case Level::kOk: return "ok";
    case Level::kWarning: return "warning";
    case Level::kFailure: return "failure";
    case Level::kSkipped: return "skipped";
  }
  return "?";
}

namespace {

// The text's widest line, in columns; a check whose name is longer than kNameColumn starts its detail on
// the next line, in the detail's column, so that one long name does not push every detail to the right.
constexpr size_t kTextColumns = 160;
constexpr size_t kLevelColumn = 8;
constexpr size_t kNameColumn = 45;

// Columns a text takes on a terminal: one per character (UTF-8 continuation bytes take none).
size_t columns(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

// Appends `text` to `out` starting at column `at` (the cursor is there already), broken at blanks so that
// no line passes kTextColumns; continuation lines start at column `indent`. A word longer than a whole
// line is cut at the limit (between characters, never inside one).
void appendWrapped(std::string& out, std::string_view text, size_t at, size_t indent) {
  const std::string pad(indent, ' ');
  size_t col = at;
  bool line_has_word = false;
  while (!text.empty()) {
    const size_t blank = text.find(' ');
    std::string_view word = text.substr(0, blank);
    text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    while (true) {
      const size_t need = columns(word) + (line_has_word ? 1 : 0);
      if (col + need <= kTextColumns) {
        if (line_has_word) out += ' ';
        out += word;
        col += need;
        line_has_word = true;
        break;
      }
      if (line_has_word) {
        out += "\n" + pad;
        col = indent;
        line_has_word = false;
        continue;
      }
      // The word alone is wider than a line: as much of it as fits, then the rest on the next line.
      size_t take = 0, taken = 0;
      while (take < word.size() && col + taken < kTextColumns) {
        ++take;
        while (take < word.size() && (static_cast<unsigned char>(word[take]) & 0xC0) == 0x80) ++take;
        ++taken;
      }
      out += word.substr(0, take);
      out += "\n" + pad;
      col = indent;
      word.remove_prefix(take);
      if (word.empty()) break;
    }
  }
}

// "1 warning", "2 failures".
std::string counted(int n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

}  // namespace

std::string renderDoctorText(const DoctorResult& result) {
  std::string out;
  appendWrapped(out, "vexa-posture doctor: " + result.config_path, 0, kLevelColumn);
  out += "\n";
  int warnings = 0, failures = 0;
  size_t width = 0;
  for (const auto& c : result.checks) {
    if (columns(c.name) <= kNameColumn) width = std::max(width, columns(c.name));
  }
  const size_t detail_at = kLevelColumn + width + 1;
  for (const auto& c : result.checks) {
    std::string level = levelName(c.level);
    level.resize(kLevelColumn, ' ');
    out += level + c.name;
    const std::string said = c.detail + (c.action.empty() ? "" : " -> " + c.action);
    if (!said.empty()) {
      size_t col = kLevelColumn + columns(c.name);
      if (col + 1 > detail_at) {
        out += "\n";
        col = 0;
      }
      out += std::string(detail_at - col, ' ');
      appendWrapped(out, said, detail_at, detail_at);
    }
    out += "\n";
    warnings += c.level == Level::kWarning;
    failures += c.level == Level::kFailure;
  }
  const int status = result.ExitStatus();
  if (status == kDoctorHealthy) {
    out += "healthy (exit status 0)\n";
  } else if (status == kDoctorConfigUnreadable) {
    out += "the configuration cannot be read (exit status 1)\n";
  } else {
    std::string counts;
    if (failures > 0) counts = counted(failures, "failure");
    if (warnings > 0) counts += (counts.empty() ? "" : ", ") + counted(warnings, "warning");
    out += "needs attention: " + counts + " (exit status 3)\n";
  }
  return out;
}

std::string renderDoctorJSON(const DoctorResult& result) {
  Json doc;
  doc["config"] = result.config_path;
  doc["exit_status"] = result.ExitStatus();
  doc["healthy"] = result.ExitStatus() == kDoctorHealthy;
  Json checks = Json::array();
  for (const auto& c : result.checks) {
    Json e;
    e["name"] = c.name;
    e["result"] = levelName(c.level);
    e["detail"] = c.detail;
    e["action"] = c.action.empty() ? Json(nullptr) : Json(c.action);
    checks.push_back(std::move(e));
  }
  doc["checks"] = std::move(checks);
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace vexa::admin
