#include "cmd/vexa-posture/commands.h"

#include <string_view>

#include "internal/nativeposture/probes.h"
#include "internal/nativeposture/report.h"

namespace vexa::posture {
namespace {

base::Result<void> reportCommand(const base::Context& ctx, const Options& options, std::FILE* out) {
  nativeposture::LocalRunner runner;
  return runReport(ctx, options, runner, out);
}

base::Result<void> serviceCommand(const base::Context&, const Options&, std::FILE*) {
  return base::Fail("service command is Windows only; use launchd on macOS");
}

struct Command {
  std::string_view name;
  base::Result<void> (*run)(const base::Context&, const Options&, std::FILE*);
};

constexpr Command kCommands[] = {
    {"report", reportCommand}, {"preview", runPreview}, {"enroll", runEnroll},
    {"once", runOnce},         {"run", runLoop},        {"service", serviceCommand},
    {"status", runStatus},
};

}  // namespace

base::Result<void> runReport(const base::Context& ctx, const Options& options, nativeposture::Runner& runner,
                             std::FILE* out) {
  auto observations = nativeposture::Collect(ctx, runner);
  auto report = nativeposture::NewReport(observations, options.diagnostics);
  return nativeposture::WriteReport(out, report);
}

base::Result<void> Dispatch(const base::Context& ctx, const Options& options, std::FILE* out) {
  for (const auto& c : kCommands) {
    if (c.name == options.command) return c.run(ctx, options, out);
  }
  return base::Fail("unknown command");
}

}  // namespace vexa::posture
