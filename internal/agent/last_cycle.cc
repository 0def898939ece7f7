#include "internal/agent/last_cycle.h"

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/agent/config.h"

namespace vexa::agent {

using base::Fail;
using base::Result;

namespace {

constexpr char kTempName[] = "last_cycle.json.new";

// At most `limit` bytes of `s`, cut before a UTF-8 continuation byte, control characters as spaces.
std::string boundedText(std::string_view s, size_t limit) {
  if (s.size() > limit) {
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    s = s.substr(0, end);
  }
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

Result<base::Time> instantMember(const nlohmann::json& doc, const char* name) {
  const auto& v = doc.at(name);
  if (!v.is_string()) return Fail(std::string("last cycle: ") + name + " must be a time");
  auto t = base::ParseRFC3339(v.get<std::string>());
  if (!t) return Fail(std::string("last cycle: ") + name + " must be a time");
  return *t;
}

Result<uint64_t> countMember(const nlohmann::json& doc, const char* name) {
  const auto& v = doc.at(name);
  if (!v.is_number_unsigned()) return Fail(std::string("last cycle: ") + name + " must be a count");
  return v.get<uint64_t>();
}

}  // namespace

std::string encodeLastCycle(const LastCycle& rec) {
  nlohmann::ordered_json j;
  j["started_at"] = base::FormatRFC3339Nano(rec.StartedAt);
  j["ended_at"] = base::FormatRFC3339Nano(rec.EndedAt);
  j["outcome"] = rec.Ok ? "ok" : "error";
  if (rec.Ok) {
    j["error"] = nullptr;
  } else {
    j["error"] = boundedText(rec.Error, kMaxCycleErrorBytes);
  }
  j["sealed"] = rec.Sealed;
  j["delivered"] = rec.Delivered;
  if (rec.QueuedAfter) {
    j["queued_after"] = *rec.QueuedAfter;
  } else {
    j["queued_after"] = nullptr;
  }
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<LastCycle> decodeLastCycle(std::string_view data) {
  auto parsed = base::ParseJson(data);
  if (!parsed || !parsed->is_object()) return Fail("last cycle: not a JSON object");
  const nlohmann::json& doc = *parsed;
  static constexpr const char* kMembers[] = {"started_at", "ended_at", "outcome", "error",
                                             "sealed",     "delivered", "queued_after"};
  for (const char* m : kMembers) {
    if (!doc.contains(m)) return Fail(std::string("last cycle: missing ") + m);
  }
  if (doc.size() != std::size(kMembers)) return Fail("last cycle: unknown member");
  LastCycle rec;
  auto started = instantMember(doc, "started_at");
  if (!started) return Fail(started.error());
  auto ended = instantMember(doc, "ended_at");
  if (!ended) return Fail(ended.error());
  rec.StartedAt = *started;
  rec.EndedAt = *ended;
  const auto& outcome = doc.at("outcome");
  const auto& error = doc.at("error");
  if (outcome == "ok" && error.is_null()) {
    rec.Ok = true;
  } else if (outcome == "error" && error.is_string() && !error.get<std::string>().empty() &&
             error.get<std::string>().size() <= kMaxCycleErrorBytes) {
    rec.Error = error.get<std::string>();
  } else {
    return Fail("last cycle: outcome must be \"ok\" or \"error\" with its error");
  }
  auto sealed = countMember(doc, "sealed");
  if (!sealed) return Fail(sealed.error());
  auto delivered = countMember(doc, "delivered");
  if (!delivered) return Fail(delivered.error());
  rec.Sealed = *sealed;
  rec.Delivered = *delivered;
  if (!doc.at("queued_after").is_null()) {
    auto q = countMember(doc, "queued_after");
    if (!q) return Fail(q.error());
    rec.QueuedAfter = *q;
  }
  return rec;
}

Result<void> writeLastCycle(const std::string& state_dir, const LastCycle& rec) {
  if (auto r = privatePath(state_dir, true); !r) return r;
  auto dir = base::OpenDirectory(cleanPath(state_dir));
  if (!dir) return Fail(dir.error());
  // A temporary file left by an interrupted write is ours to replace.
  base::RemoveAt(dir->get(), kTempName);
  return base::ReplaceFileAt(dir->get(), kLastCycleName, encodeLastCycle(rec), 0600, kTempName);
}

Result<LastCycle> readLastCycle(const std::string& state_dir) {
  auto data = readPrivateFile(cleanPath(state_dir) + "/" + kLastCycleName, kMaxLastCycleBytes + 1);
  if (!data) return Fail(data.error());
  if (data->size() > kMaxLastCycleBytes) return Fail("last cycle record too large");
  return decodeLastCycle(*data);
}

}  // namespace vexa::agent
