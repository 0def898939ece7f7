#include "internal/ueu/otlp.h"

#include <chrono>

#include "internal/ueu/canonical.h"

namespace vexa::ueu {

namespace {

// The document has a fixed shape, so it is written directly rather than built as a tree and dumped:
// the bodies are whole canonical envelopes, and copying them into a tree first would double the work.
// Every text goes through the canonical string writer, which fails on text that is not valid UTF-8.
class DocWriter {
 public:
  void Raw(std::string_view s) { out_.append(s); }
  void String(std::string_view s) {
    if (!writeString(out_, s)) ok_ = false;
  }
  void Attr(std::string_view key, std::string_view text) {
    Raw("{\"key\":");
    String(key);
    Raw(",\"value\":{\"stringValue\":");
    String(text);
    Raw("}}");
  }
  bool ok() const { return ok_; }
  std::string& out() { return out_; }

 private:
  std::string out_;
  bool ok_ = true;
};

}  // namespace

int Severity(std::string_view outcome) { return outcome == "failure" ? 13 : 9; }

nlohmann::json stringAttr(std::string_view key, std::string_view text) {
  return {{"key", std::string(key)}, {"value", {{"stringValue", std::string(text)}}}};
}

base::Result<std::string> OTLPRequest(std::string_view service, std::string_view version,
                                      std::string_view instance, std::string_view key_id,
                                      const std::optional<std::string>& manifest,
                                      std::string_view signature, const std::vector<Sealed>& batch) {
  DocWriter w;
  size_t estimate = 512 + (manifest ? manifest->size() * 5 / 4 : 0);
  for (const Sealed& s : batch) estimate += s.Canonical.size() * 5 / 4 + 320;
  w.out().reserve(estimate);

  w.Raw("{\"resourceLogs\":[{\"resource\":{\"attributes\":[");
  w.Attr("service.name", service);
  w.Raw(",");
  w.Attr("service.version", version);
  w.Raw(",");
  w.Attr("ueu.producer.instance_id", instance);
  if (manifest.has_value()) {
    w.Raw(",");
    w.Attr("ueu.batch.manifest", *manifest);
    w.Raw(",");
    w.Attr("ueu.batch.signature", signature);
    w.Raw(",");
    w.Attr("ueu.batch.key_id", key_id);
  }
  w.Raw("]},\"scopeLogs\":[{\"scope\":{\"name\":");
  w.String(service);
  w.Raw(",\"version\":");
  w.String(version);
  w.Raw("},\"logRecords\":[");
  bool first = true;
  for (const Sealed& s : batch) {
    if (!first) w.Raw(",");
    first = false;
    const int64_t ms =
        std::chrono::floor<std::chrono::milliseconds>(s.EventTime.time_since_epoch()).count();
    w.Raw("{\"timeUnixNano\":\"");
    w.Raw(std::to_string(ms));
    w.Raw("000000\",\"severityNumber\":");
    w.Raw(std::to_string(Severity(s.Outcome)));
    w.Raw(",\"body\":{\"stringValue\":");
    w.String(s.Canonical);
    w.Raw("},\"attributes\":[");
    w.Attr("event.name", s.EventType);
    w.Raw(",");
    w.Attr("ueu.spec_version", "0.1-vexa");
    w.Raw(",");
    w.Attr("ueu.evidence_id", s.EvidenceID);
    w.Raw("]}");
  }
  w.Raw("]}]}]}");
  if (!w.ok()) return base::Fail("cannot write log export document: invalid UTF-8");
  return std::move(w.out());
}

}  // namespace vexa::ueu
