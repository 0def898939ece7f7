#include "testing/capture_replay.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace vexa::testing {
namespace {

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Result<void> LoadCapture(const std::string& dir, ScriptedRunner& runner) {
  auto text = readFile(dir + "/index.json");
  if (!text) return base::Fail(text.error());
  auto index = nlohmann::json::parse(*text, nullptr, false);
  if (!index.is_object() || index.value("format", 0) != 1 || !index["queries"].is_array() ||
      !index["files"].is_array()) {
    return base::Fail("not a capture index: " + dir + "/index.json");
  }
  auto named = [&](const nlohmann::json& e, const char* member) -> base::Result<std::string> {
    if (!e.contains(member) || e[member].is_null()) return std::string();
    if (!e[member].is_string()) return base::Fail(std::string("capture index: bad member ") + member);
    return readFile(dir + "/" + e[member].get<std::string>());
  };
  try {
    for (const auto& q : index["queries"]) {
      const std::string path = q.at("path").get<std::string>();
      const auto args = q.at("args").get<std::vector<std::string>>();
      auto out = named(q, "stdout");
      auto in = named(q, "stdin");
      if (!out) return base::Fail(out.error());
      if (!in) return base::Fail(in.error());
      const bool has_input = q.contains("stdin") && q["stdin"].is_string();
      if (q.at("error").is_null()) {
        if (has_input) {
          runner.AnswerInput(path, args, *in, *out);
        } else {
          runner.Answer(path, args, *out);
        }
      } else if (q.at("timed_out").get<bool>()) {
        runner.Fail(path, args, base::Error("native query " + baseName(path) + " timed out"));
      } else if (q.at("exit_status").is_number_integer()) {
        runner.Exit(path, args, q["exit_status"].get<int>());
      } else {
        runner.Fail(path, args, base::Error(q["error"].get<std::string>()));
      }
    }
    for (const auto& f : index["files"]) {
      if (f.at("file").is_null()) continue;
      auto contents = named(f, "file");
      if (!contents) return base::Fail(contents.error());
      runner.File(f.at("path").get<std::string>(), *contents);
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string("capture index: ") + e.what());
  }
  return {};
}

}  // namespace vexa::testing
