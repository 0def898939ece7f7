// The agent's commands and the dispatcher that picks one by name.
//
// Every command gets the interrupt context (SIGINT cancels it) and the parsed flags, and writes its
// result to `out`. "report" collects the machine's posture and prints the local report; "service" exists
// only to refuse; "preview", "enroll", "once" and "run" enrol the agent and deliver evidence
// (delivery_commands.cc); "status" describes the installation without changing it; "doctor" checks the
// agent's whole road. Any other name, compared byte for byte, is "unknown command". A command that
// succeeds gives the program's exit status: 0, or for "status" and "doctor" kExitNeedsAttention when the
// agent needs an administrator's attention.
#pragma once

#include <cstdio>

#include "cmd/vexa-posture/flags.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/probes/runner.h"

namespace vexa::posture {

// The exit status of "status" and "doctor" for an agent that works but needs attention (the reasons are
// printed).
inline constexpr int kExitNeedsAttention = 3;

// Runs the command named by options.command and returns the process's exit status (0 unless the command
// says otherwise); an error is printed by the caller and ends the process with status 1.
base::Result<int> Dispatch(const base::Context& ctx, const Options& options, std::FILE* out);

// "report": Collect through `runner`, NewReport with the diagnostics flag, write the report to `out`.
base::Result<void> runReport(const base::Context& ctx, const Options& options, probes::Runner& runner,
                             std::FILE* out);

// The delivery commands; each returns its error for the dispatcher to print.
base::Result<void> runPreview(const base::Context& ctx, const Options& options, std::FILE* out);
base::Result<void> runEnroll(const base::Context& ctx, const Options& options, std::FILE* out);
base::Result<void> runOnce(const base::Context& ctx, const Options& options, std::FILE* out);
base::Result<void> runLoop(const base::Context& ctx, const Options& options, std::FILE* out);
// "status": the read-only summary of configuration, identity, queue, last cycle and health for
// administrators, through `runner` for the platform's tools; 0 when healthy, else kExitNeedsAttention.
// Without -config it reads the installed configuration.
base::Result<int> runStatus(const base::Context& ctx, const Options& options, probes::Runner& runner,
                            std::FILE* out);
// "doctor": the administrator's active checks; returns 0, kExitNeedsAttention or 1 (configuration
// unreadable), or 2 after reporting a refused capture directory (nothing was checked); a capture that
// cannot be written after the checks is an error (1) once the checklist is printed. Without -config it
// reads the installed configuration.
base::Result<int> runDoctor(const base::Context& ctx, const Options& options, std::FILE* out);

}  // namespace vexa::posture
