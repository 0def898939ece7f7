#include "cmd/vexa-posture/commands.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "testing/scripted_runner.h"

namespace vexa::posture {
namespace {

template <typename T>
std::string Message(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

std::string ReadAll(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(Dispatch, RefusesUnknownAndWindowsCommandsWithoutOutput) {
  struct Case {
    std::string command, want;
  } cases[] = {
      {"Report", "unknown command"},
      {"", "unknown command"},
      {"report ", "unknown command"},
      {"service", "service command is Windows only; use launchd on macOS"},
  };
  for (const auto& c : cases) {
    std::FILE* out = std::tmpfile();
    Options o;
    o.command = c.command;
    EXPECT_EQ(Message(Dispatch(base::Context(), o, out)), c.want) << c.command;
    EXPECT_EQ(ReadAll(out), "") << c.command;
    std::fclose(out);
  }
}

TEST(Dispatch, ReportPrintsObservedFindingsAndOptionalDiagnostics) {
  vexa::testing::ScriptedRunner runner;
  runner.Answer("/usr/bin/fdesetup", {"status"}, "FileVault is On.\n");
  Options o;
  o.config = "relative/and/ignored.json";
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(runReport(base::Context(), o, runner, out).has_value());
  std::string text = ReadAll(out);
  std::fclose(out);
  EXPECT_NE(text.find("\"check\": \"disk_encryption\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"diagnostics\""), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');

  o.diagnostics = true;
  out = std::tmpfile();
  ASSERT_TRUE(runReport(base::Context(), o, runner, out).has_value());
  text = ReadAll(out);
  std::fclose(out);
  EXPECT_NE(text.find("\"diagnostics\": [\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"provider\": \"macos_application_firewall\""), std::string::npos) << text;
}

TEST(Dispatch, InterruptedReportIsStillPrinted) {
  // After SIGINT every query fails at once as timed out; the report is printed all the same.
  vexa::testing::ScriptedRunner runner;
  runner.Answer("/usr/bin/fdesetup", {"status"}, "FileVault is On.\n");
  auto ctx = base::Context().WithCancel();
  ctx.Cancel();
  Options o;
  o.diagnostics = true;
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(runReport(ctx, o, runner, out).has_value());
  const std::string text = ReadAll(out);
  std::fclose(out);
  EXPECT_NE(text.find("\"observations\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"provider\": \"filevault\""), std::string::npos) << text;
}

}  // namespace
}  // namespace vexa::posture
