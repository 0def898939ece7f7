#include "cmd/vexa-posture/flags.h"

#include <string_view>

#include "internal/base/installation.h"

namespace vexa::posture {
namespace {

// Quotes a value for a diagnostic: double quotes with backslash escapes.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7f) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

bool parseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

}  // namespace

ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags p;
  auto fail = [&](std::string msg) {
    p.outcome = ParsedFlags::Outcome::kError;
    p.error = std::move(msg);
    return p;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // the first non-flag argument ends the flags
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--"
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "diagnostics") {
      bool b = true;
      if (has_value && !parseBool(value, b)) {
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      }
      p.options.diagnostics = b;
      continue;
    }
    if (name == "command" || name == "config" || name == "log" || name == "format" || name == "capture" ||
        name == "name") {
      if (!has_value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      if (name == "log" && !value.empty() && value[0] != '/') {
        return fail("invalid value " + quote(value) + " for flag -log: log path must be absolute");
      }
      // Like -config and -log: the doctor runs as root from wherever it was started, and a capture meant
      // for sending must land where the administrator expects it.
      if (name == "capture" && !value.empty() && value[0] != '/') {
        return fail("invalid value " + quote(value) + " for flag -capture: capture directory must be absolute");
      }
      if (name == "format" && value != "text" && value != "json") {
        return fail("invalid value " + quote(value) + " for flag -format: must be text or json");
      }
      (name == "command"  ? p.options.command
       : name == "config" ? p.options.config
       : name == "log"    ? p.options.log
       : name == "format" ? p.options.format
       : name == "name"   ? p.options.name
                          : p.options.capture) = value;
      continue;
    }
    if (name == "h" || name == "help") {
      p.outcome = ParsedFlags::Outcome::kHelp;
      return p;
    }
    return fail("flag provided but not defined: -" + name);
  }
  if (!p.options.capture.empty() && p.options.command != "doctor") {
    return fail("flag -capture is only for -command doctor");
  }
  if (!p.options.name.empty() && p.options.command != "enroll") {
    return fail("flag -name is only for -command enroll");
  }
  return p;
}

std::string Usage() {
  return "Usage of vexa-posture:\n"
         "  -command string\n"
         "    \treport, preview, enroll, once, run, status, doctor, or service (Windows) (default \"report\")\n"
         "  -capture string\n"
         "    \tdoctor: new private directory, an absolute path, for what this Mac's tools printed\n"
         "    \t(names and serials replaced)\n"
         "  -config string\n"
         "    \tabsolute protected JSON config path (enrolment and delivery)\n"
         "    \tstatus and doctor without it read \"" + std::string(base::kConfigPath) + "\"\n"
         "  -diagnostics\n"
         "    \tinclude unavailable probes in local report\n"
         "  -format string\n"
         "    \tdoctor: text or json (default \"text\")\n"
         "  -log string\n"
         "    \tabsolute path of the log for each failed command or cycle, in a root-only folder;\n"
         "    \tappended and closed per line, so rotation loses nothing (default: standard error)\n"
         "  -name string\n"
         "    \tenroll: this agent's name in its enrolment profile (needed with a bootstrap key)\n"
         "\n"
         "Exit status of status and doctor: 0 healthy, 3 needs attention, 1 the configuration cannot be read;\n"
         "2 for a bad command line, and for doctor a -capture directory it refuses (nothing is checked then);\n"
         "doctor also exits 1 when it cannot write its capture or its output (the checklist is printed first).\n"
         "Without -config they read the installed configuration.\n";
}

}  // namespace vexa::posture
