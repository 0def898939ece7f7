#include "cmd/vexa-posture/flags.h"

#include <gtest/gtest.h>

namespace vexa::posture {
namespace {

using Outcome = ParsedFlags::Outcome;

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string command, config;
    bool diagnostics;
    std::string error;
  } cases[] = {
      {{}, Outcome::kOk, "report", "", false, ""},
      {{"-command", "once"}, Outcome::kOk, "once", "", false, ""},
      {{"--command=run", "-config", "/etc/x.json"}, Outcome::kOk, "run", "/etc/x.json", false, ""},
      {{"-command="}, Outcome::kOk, "", "", false, ""},
      {{"-command", "-diagnostics"}, Outcome::kOk, "-diagnostics", "", false, ""},
      {{"-diagnostics"}, Outcome::kOk, "report", "", true, ""},
      {{"--diagnostics=false"}, Outcome::kOk, "report", "", false, ""},
      {{"-diagnostics=T", "-diagnostics=0", "-diagnostics"}, Outcome::kOk, "report", "", true, ""},
      // A bare word ends the flags; nothing after it is read.
      {{"once"}, Outcome::kOk, "report", "", false, ""},
      {{"-diagnostics", "once", "-command", "run"}, Outcome::kOk, "report", "", true, ""},
      {{"--", "-command", "run"}, Outcome::kOk, "report", "", false, ""},
      {{"-", "-command", "run"}, Outcome::kOk, "report", "", false, ""},
      {{"-h"}, Outcome::kHelp, "", "", false, ""},
      {{"--help"}, Outcome::kHelp, "", "", false, ""},
      {{"-x"}, Outcome::kError, "", "", false, "flag provided but not defined: -x"},
      {{"-Command", "report"}, Outcome::kError, "", "", false, "flag provided but not defined: -Command"},
      {{"-command"}, Outcome::kError, "", "", false, "flag needs an argument: -command"},
      {{"-diagnostics=yes"}, Outcome::kError, "", "", false,
       "invalid boolean value \"yes\" for -diagnostics: parse error"},
      {{"---command"}, Outcome::kError, "", "", false, "bad flag syntax: ---command"},
      {{"-=x"}, Outcome::kError, "", "", false, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    ParsedFlags p = ParseFlags(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << label;
    if (c.outcome == Outcome::kOk) {
      EXPECT_EQ(p.options.command, c.command) << label;
      EXPECT_EQ(p.options.config, c.config) << label;
      EXPECT_EQ(p.options.diagnostics, c.diagnostics) << label;
    }
    EXPECT_EQ(p.error, c.error) << label;
  }
}

TEST(Flags, LogTakesAnAbsolutePathOrNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string log, error;
  } cases[] = {
      {{}, "", ""},
      {{"-log", "/Library/Logs/VEXA/vexa-posture.log"}, "/Library/Logs/VEXA/vexa-posture.log", ""},
      {{"--log=/var/log/x.log", "-command", "run"}, "/var/log/x.log", ""},
      {{"-log="}, "", ""},
      {{"-log", "vexa.log"}, "", "invalid value \"vexa.log\" for flag -log: log path must be absolute"},
      {{"-log=./x"}, "", "invalid value \"./x\" for flag -log: log path must be absolute"},
      {{"-log"}, "", "flag needs an argument: -log"},
  };
  for (const auto& c : cases) {
    ParsedFlags p = ParseFlags(c.args);
    EXPECT_EQ(p.error, c.error) << (c.args.empty() ? "" : c.args[0]);
    if (c.error.empty()) {
      EXPECT_EQ(p.options.log, c.log);
    }
  }
}

TEST(Flags, FormatAndCaptureAreForTheDoctor) {
  struct Case {
    std::vector<std::string> args;
    std::string format, capture, error;
  } cases[] = {
      {{"-command", "doctor"}, "text", "", ""},
      {{"-command", "doctor", "-format", "json", "-capture", "/tmp/c"}, "json", "/tmp/c", ""},
      {{"--format=text", "-command=doctor", "--capture=/tmp/c/"}, "text", "/tmp/c/", ""},
      // A relative directory is refused as -config's and -log's are.
      {{"-command", "doctor", "-capture", "rel"}, "", "",
       "invalid value \"rel\" for flag -capture: capture directory must be absolute"},
      {{"-command=doctor", "--capture=./c"}, "", "",
       "invalid value \"./c\" for flag -capture: capture directory must be absolute"},
      // -format is read by the doctor only and ignored by the other commands.
      {{"-command", "status", "-format", "json"}, "json", "", ""},
      {{"-format", "JSON"}, "", "", "invalid value \"JSON\" for flag -format: must be text or json"},
      {{"-format", ""}, "", "", "invalid value \"\" for flag -format: must be text or json"},
      {{"-capture", "/tmp/c"}, "", "", "flag -capture is only for -command doctor"},
      {{"-command", "status", "-capture=/tmp/c"}, "", "", "flag -capture is only for -command doctor"},
      {{"-command", "doctor", "-capture"}, "", "", "flag needs an argument: -capture"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    ParsedFlags p = ParseFlags(c.args);
    EXPECT_EQ(p.error, c.error) << label;
    EXPECT_EQ(p.outcome, c.error.empty() ? Outcome::kOk : Outcome::kError) << label;
    if (c.error.empty()) {
      EXPECT_EQ(p.options.format, c.format) << label;
      EXPECT_EQ(p.options.capture, c.capture) << label;
    }
  }
}

TEST(Flags, NameIsForEnrolOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string name, error;
  } cases[] = {
      {{"-command", "enroll", "-config", "/c.json", "-name", "C02XK1ABJGH5"}, "C02XK1ABJGH5", ""},
      {{"--name=mac-17", "-command=enroll"}, "mac-17", ""},
      // The pattern is the enrolment's to judge (it fails before any request), not the parser's.
      {{"-command", "enroll", "-name", "-bad"}, "-bad", ""},
      {{"-command", "enroll", "-name="}, "", ""},
      {{"-name", "mac-17"}, "", "flag -name is only for -command enroll"},
      {{"-command", "run", "-name", "mac-17"}, "", "flag -name is only for -command enroll"},
      {{"-command", "once", "-name=mac-17"}, "", "flag -name is only for -command enroll"},
      {{"-command", "enroll", "-name"}, "", "flag needs an argument: -name"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    ParsedFlags p = ParseFlags(c.args);
    EXPECT_EQ(p.error, c.error) << label;
    if (c.error.empty()) {
      EXPECT_EQ(p.options.name, c.name) << label;
    }
  }
}

TEST(Flags, UsageNamesEveryFlagWithTypeHelpAndDefault) {
  const std::string u = Usage();
  EXPECT_NE(u.find("-command string\n"), std::string::npos);
  EXPECT_NE(u.find("report, preview, enroll, once, run, status, doctor, or service (Windows) (default \"report\")"),
            std::string::npos);
  EXPECT_NE(u.find("-format string\n    \tdoctor: text or json (default \"text\")"), std::string::npos);
  EXPECT_NE(u.find("-capture string\n"), std::string::npos);
  EXPECT_NE(u.find("0 healthy, 3 needs attention, 1 the configuration cannot be read"), std::string::npos);
  EXPECT_NE(u.find("-config string\n"), std::string::npos);
  EXPECT_NE(u.find("absolute protected JSON config path (enrolment and delivery)"), std::string::npos);
  EXPECT_NE(u.find("-diagnostics\n"), std::string::npos);
  EXPECT_NE(u.find("include unavailable probes in local report"), std::string::npos);
  EXPECT_NE(u.find("-log string\n"), std::string::npos);
  EXPECT_NE(u.find("(default: standard error)"), std::string::npos);
  EXPECT_NE(u.find("-name string\n    \tenroll: "), std::string::npos);
}

}  // namespace
}  // namespace vexa::posture
