#include "internal/admin/doctor_checks.h"

#include <algorithm>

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

std::string renderDoctorText(const DoctorResult& result) {
  std::string out = "vexa-posture doctor: " + result.config_path + "\n";
  int warnings = 0, failures = 0;
  size_t width = 0;
  for (const auto& c : result.checks) width = std::max(width, c.name.size());
  for (const auto& c : result.checks) {
    std::string level = levelName(c.level);
    level.resize(8, ' ');
    std::string name = c.name;
    name.resize(width, ' ');
    out += level + name + " " + c.detail;
    if (!c.action.empty()) out += " -> " + c.action;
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
    out += "needs attention: " + std::to_string(failures) + " failures, " + std::to_string(warnings) +
           " warnings (exit status 3)\n";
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
