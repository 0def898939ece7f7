#include "internal/probes/report.h"

#include <cerrno>

namespace vexa::probes {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte does not begin one.
size_t utf8Length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

void indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(level) * 2, ' ');
}

void member(std::string& out, int level, std::string_view name) {
  indent(out, level);
  appendJSONString(out, name);
  out.append(": ");
}

void appendObservation(std::string& out, const Observation& o, int level) {
  out.push_back('{');
  member(out, level + 1, "version");
  out.append(std::to_string(o.Version)).push_back(',');
  member(out, level + 1, "check");
  appendJSONString(out, o.Check);
  out.push_back(',');
  member(out, level + 1, "provider");
  appendJSONString(out, o.Provider);
  out.push_back(',');
  member(out, level + 1, "scope");
  appendJSONString(out, o.Scope);
  out.push_back(',');
  member(out, level + 1, "status");
  appendJSONString(out, o.Status);
  out.push_back(',');
  member(out, level + 1, "reason");
  appendJSONString(out, o.Reason);
  out.push_back(',');
  member(out, level + 1, "facts");
  if (!o.Facts) {
    out.append("null");
  } else if (o.Facts->empty()) {
    out.append("{}");
  } else {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, value] : *o.Facts) {  // std::map: ascending byte order
      if (!first) out.push_back(',');
      first = false;
      member(out, level + 2, name);
      appendJSONString(out, value);
    }
    indent(out, level + 1);
    out.push_back('}');
  }
  indent(out, level);
  out.push_back('}');
}

void appendList(std::string& out, const std::vector<Observation>& list, int level) {
  if (list.empty()) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    indent(out, level + 1);
    appendObservation(out, list[i], level + 1);
  }
  indent(out, level);
  out.push_back(']');
}

}  // namespace

Observation observed(std::string check, std::string provider, std::string scope, std::string reason,
                     FactMap facts) {
  Observation o = posturemodel::New(std::move(check), std::move(provider), std::move(scope));
  o.Status = "observed";
  o.Reason = std::move(reason);
  o.Facts = std::move(facts);
  return o;
}

Observation unavailable(std::string check, std::string provider) {
  Observation o = posturemodel::New(std::move(check), std::move(provider), "host");
  o.Reason = "query_unavailable";
  return o;
}

Report NewReport(const std::vector<Observation>& observations, bool diagnostics, const base::Clock& clock) {
  Report r;
  r.ObservedAt = clock.Now();
  for (const auto& o : observations) {
    if (!o.Validate()) continue;
    if (o.Status == "observed") {
      r.Observations.push_back(o);
    } else if (diagnostics) {
      r.Diagnostics.push_back(o);
    }
  }
  return r;
}

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8Length(s.substr(i));
      if (n == 0) {
        out.append("\\ufffd");
        ++i;
        continue;
      }
      std::string_view ch = s.substr(i, n);
      if (ch == "\xE2\x80\xA8") {
        out.append("\\u2028");
      } else if (ch == "\xE2\x80\xA9") {
        out.append("\\u2029");
      } else {
        out.append(ch);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '<': case '>': case '&':
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string reportJSON(const Report& report) {
  std::string out = "{";
  member(out, 1, "schema_version");
  out.append(std::to_string(report.Schema)).push_back(',');
  member(out, 1, "agent_version");
  appendJSONString(out, report.Version);
  out.push_back(',');
  member(out, 1, "platform");
  appendJSONString(out, report.Platform);
  out.push_back(',');
  member(out, 1, "observed_at");
  appendJSONString(out, base::FormatRFC3339Nano(report.ObservedAt));
  out.push_back(',');
  member(out, 1, "observations");
  appendList(out, report.Observations, 1);
  if (!report.Diagnostics.empty()) {
    out.push_back(',');
    member(out, 1, "diagnostics");
    appendList(out, report.Diagnostics, 1);
  }
  out.append("\n}\n");
  return out;
}

base::Result<void> WriteReport(std::FILE* out, const Report& report) {
  const std::string text = reportJSON(report);
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return base::Fail(base::Error::FromErrno("write report", errno != 0 ? errno : EIO));
  }
  return {};
}

}  // namespace vexa::probes
