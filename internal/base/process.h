// Process spawning: run one program directly (no shell) and collect its output within limits.
//
// The caller names the executable by absolute path and supplies argument zero, the whole environment and
// the working directory explicitly; nothing is inherited from the calling process except the descriptors
// set up here. The child leads a new process group, reads its standard input from memory and writes its
// standard output (and, if asked, its standard error through the same pipe) into a buffer that holds at
// most `output_limit` bytes. When the context ends, the child's whole process group is killed.
//
// RunProcess reports what happened rather than judging it: whether the child started, how it ended, whether
// its output was collected completely and whether the context ended. Callers turn that into their own
// messages.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace vexa::base {

struct ProcessSpec {
  // Absolute path of the file to execute.
  std::string executable;
  // The complete argument vector, argument zero included; it must not be empty.
  std::vector<std::string> argv;
  // The complete environment, as "NAME=value" entries in the order given.
  std::vector<std::string> env;
  std::string dir = "/";
  // Bytes written to the child's standard input, followed by end of file.
  std::string input;
  // Most bytes held from the output stream. A read that would take the held bytes past the limit is
  // refused whole; the stream is then closed, so the child meets a broken pipe on its next write.
  size_t output_limit = 1 << 20;
  // When true, standard error goes into the same pipe as standard output; otherwise to `stderr_fd` when
  // that is a descriptor (the caller keeps it and reads it), else to /dev/null.
  bool merge_stderr = false;
  int stderr_fd = -1;
  // When true (and merge_stderr is not), standard error goes into a pipe of its own that is read beside
  // the output into ProcessResult::error_output: at most output_limit bytes are kept, the rest is read and
  // dropped so that the child never blocks on it. Its end is awaited within output_grace like the
  // output's; a stream still held open after that is given up without counting against the output.
  bool collect_stderr = false;
  // After the process group was killed, how long to wait for the child before killing it directly.
  MonoClock::duration kill_grace = std::chrono::seconds(1);
  // After the child exited, how long its output stream may stay open (held by a descendant).
  MonoClock::duration output_grace = std::chrono::seconds(1);
};

struct ProcessResult {
  // Everything collected from the output stream (possibly partial when !output_complete).
  std::string output;
  // What the child wrote on standard error, with collect_stderr.
  std::string error_output;
  // The child was created and the executable image was loaded.
  bool started = false;
  // Exactly one of these describes how a started child ended: exited with exit_code, or ended by the
  // signal term_signal (then exit_code is -1).
  bool exited = false;
  int exit_code = -1;
  int term_signal = 0;
  // The output stream reached its end without hitting the limit and without being cut off.
  bool output_complete = false;
  bool limit_exceeded = false;
  // The context had ended (cancelled or past its deadline) before or while the child ran.
  bool context_ended = false;
  // The error that kept the child from starting (pipe, spawn or exec failure), when !started.
  Error start_error;

  bool Succeeded() const { return started && exited && exit_code == 0; }
};

// Runs the program described by `spec` and waits for it, its output and (on cancellation) the kill of
// its process group. Returns an error only for a malformed spec (relative executable, empty argv); every
// other outcome is described by the ProcessResult. If `ctx` has already ended nothing is started.
//
// The calling thread's SIGPIPE is blocked while input is written, so a child that does not read its
// input cannot end the caller.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec);

// Makes SIGTERM kill (SIGKILL) the process group of every child that RunProcess is running at that
// moment, and then end the process by SIGTERM as its default action would, so that a tool that hangs
// does not outlive its caller without a deadline. The handler uses only async-signal-safe calls. Call it
// once, early in main; the registry of live children is kept whether or not it is installed.
Result<void> KillChildrenOnTermination();

}  // namespace vexa::base
