// A stand-in for launchctl at its real path, for end-to-end runs of "status" and the doctor on a machine
// without launchd.
//
// The script lies in a layer folder that mirrors the folder holding "/bin/launchctl" on this machine
// (links resolved: "/bin" is "/usr/bin" on many systems); AgentProcess stacks it over that folder in the
// run's private mount namespace, so the agent finds, trusts and runs it like the real tool. It answers
// "print system/net.vexa.posture" and "print-disabled system" with what the test set, and refuses any
// other use. Everything lies below the test's protected scratch folder (root-owned, closed to others).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tests/e2e/agent_runner.h"

namespace vexa::e2e {

class StandInLaunchctl {
 public:
  // Makes the layer and the answers below `dir`, a new folder in a protected scratch folder. The job
  // starts not loaded, with no override.
  explicit StandInLaunchctl(const std::string& dir) : answers_(dir + "/answers") {
    std::error_code ec;
    const auto real = std::filesystem::canonical("/bin", ec);
    if (ec) return;
    overlay_.dir = real.string();
    overlay_.layer = dir + "/layer";
    std::filesystem::create_directories(overlay_.layer, ec);
    std::filesystem::create_directories(answers_, ec);
    if (ec) return;
    ::chmod(dir.c_str(), 0755);
    ::chmod(overlay_.layer.c_str(), 0755);
    Write(overlay_.layer + "/launchctl", Script(), 0755);
    NotLoaded();
    Disabled("disabled services = {\n}\n\nlogin item associations = {\n}\n");
    ok_ = true;
  }

  bool ok() const { return ok_; }
  const Overlay& overlay() const { return overlay_; }

  // "print system/net.vexa.posture" prints `text` and exits 0: the job is loaded.
  void Loaded(const std::string& text) { Answer("print", text, "", 0); }
  // It prints launchd's message on standard error and exits 113: no such job.
  void NotLoaded() {
    Answer("print", "", "Could not find service \"net.vexa.posture\" in domain for system\n", 113);
  }
  // "print-disabled system" prints `text`.
  void Disabled(const std::string& text) { Answer("print-disabled", text, "", 0); }

 private:
  std::string Script() const {
    return "#!/bin/sh\n"
           "a='" + answers_ + "'\n"
           "case \"$*\" in\n"
           "  'print system/net.vexa.posture') q=print ;;\n"
           "  'print-disabled system') q=print-disabled ;;\n"
           "  *) echo \"launchctl: unexpected use: $*\" >&2; exit 64 ;;\n"
           "esac\n"
           "cat \"$a/$q.out\"\n"
           "cat \"$a/$q.err\" >&2\n"
           "exit \"$(cat \"$a/$q.status\")\"\n";
  }
  void Answer(const std::string& q, const std::string& out, const std::string& err, int status) {
    Write(answers_ + "/" + q + ".out", out, 0644);
    Write(answers_ + "/" + q + ".err", err, 0644);
    Write(answers_ + "/" + q + ".status", std::to_string(status) + "\n", 0644);
  }
  static void Write(const std::string& path, const std::string& data, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    ::chmod(path.c_str(), mode);
  }

  std::string answers_;
  Overlay overlay_;
  bool ok_ = false;
};

}  // namespace vexa::e2e
