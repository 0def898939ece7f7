#include "cmd/vexa-posture/commands.h"

#include <string_view>

#include "internal/probes/probes.h"
#include "internal/probes/report.h"

namespace vexa::posture {
namespace {

base::Result<void> reportCommand(const base::Context& ctx, const Options& options, std::FILE* out) {
  probes::LocalRunner runner;
  return runReport(ctx, options, runner, out);
}

base::Result<void> serviceCommand(const base::Context&, const Options&, std::FILE*) {
  return base::Fail("service command is Windows only; use launchd on macOS");
}

base::Result<int> statusCommand(const base::Context& ctx, const Options& options, std::FILE* out) {
  probes::LocalRunner runner;
  return runStatus(ctx, options, runner, out);
}

// A command without an exit status of its own: 0 on success.
template <base::Result<void> (*Run)(const base::Context&, const Options&, std::FILE*)>
base::Result<int> exitZero(const base::Context& ctx, const Options& options, std::FILE* out) {
  if (auto r = Run(ctx, options, out); !r) return base::Fail(r.error());
  return 0;
}

struct Command {
  std::string_view name;
  base::Result<int> (*run)(const base::Context&, const Options&, std::FILE*);
};

constexpr Command kCommands[] = {
    {"report", exitZero<reportCommand>}, {"preview", exitZero<runPreview>},
    {"enroll", exitZero<runEnroll>},     {"once", exitZero<runOnce>},
    {"run", exitZero<runLoop>},          {"service", exitZero<serviceCommand>},
    {"status", statusCommand},           {"doctor", runDoctor},
};

}  // namespace

base::Result<void> runReport(const base::Context& ctx, const Options& options, probes::Runner& runner,
                             std::FILE* out) {
  auto observations = probes::Collect(ctx, runner);
  auto report = probes::NewReport(observations, options.diagnostics);
  return probes::WriteReport(out, report);
}

base::Result<int> Dispatch(const base::Context& ctx, const Options& options, std::FILE* out) {
  for (const auto& c : kCommands) {
    if (c.name == options.command) return c.run(ctx, options, out);
  }
  return base::Fail("unknown command");
}

}  // namespace vexa::posture
