// vexa-posture: the posture agent's entry point. Parses the flags, makes SIGINT cancel the interrupt
// context instead of ending the process, runs one command and reports its error with one line in the log
// named by -log, or on standard error; a command that succeeds gives the exit status (0, or 3 when
// "status" finds that the agent needs attention).
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/vexa-posture/commands.h"
#include "cmd/vexa-posture/flags.h"
#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/agent/failure_log.h"

int main(int argc, char** argv) {
  using vexa::posture::ParsedFlags;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParsedFlags flags = vexa::posture::ParseFlags(args);
  if (flags.outcome == ParsedFlags::Outcome::kHelp) {
    std::fputs(vexa::posture::Usage().c_str(), stderr);
    return 0;
  }
  if (flags.outcome == ParsedFlags::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", flags.error.c_str(), vexa::posture::Usage().c_str());
    return 2;
  }

  // launchd stops the agent with SIGTERM: the tools it is running die with it.
  if (auto installed = vexa::base::KillChildrenOnTermination(); !installed) {
    vexa::agent::reportFailure(flags.options.log, stderr, installed.error());
    return 1;
  }
  const vexa::base::Context ctx = vexa::base::InterruptContext();
  auto result = vexa::posture::Dispatch(ctx, flags.options, stdout);
  if (!result) {
    vexa::agent::reportFailure(flags.options.log, stderr, result.error());
    return 1;
  }
  return *result;
}
