// ScriptedRunner: a Runner that answers from a script instead of starting processes.
//
// Each answer is keyed by the executable path and the exact argument list (and, when given, the exact
// input) and is either output bytes or an error; an answer keyed by input is preferred. Files read through
// ReadProtectedFile come from a separate script; unscripted files do not exist. Calls without an answer fail like a missing tool. Like the local runner, it fails every call
// with the timed-out error once the caller's context has ended. Every call is recorded, so tests can check
// which queries ran, in which order and with which input.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/probes/runner.h"

namespace vexa::testing {

class ScriptedRunner : public probes::Runner {
 public:
  struct Call {
    std::string path;
    std::vector<std::string> args;
    std::string input;
  };

  // Answers path+args with `output` (bytes, exactly as a tool would write them).
  ScriptedRunner& Answer(const std::string& path, const std::vector<std::string>& args, std::string output);
  // Answers path+args only when fed exactly `input`, before any answer without input.
  ScriptedRunner& AnswerInput(const std::string& path, const std::vector<std::string>& args, std::string input,
                              std::string output);
  // Makes ReadProtectedFile(path) give `contents`.
  ScriptedRunner& File(const std::string& path, std::string contents);
  // Makes ReadProtectedFile(path) fail with `err` (a file that breaks the protected-path rule, say).
  ScriptedRunner& FailFile(const std::string& path, base::Error err);
  // Answers path+args with an error.
  ScriptedRunner& Fail(const std::string& path, const std::vector<std::string>& args, base::Error err);
  // Answers path+args with the error a tool gives that exits with `status`.
  ScriptedRunner& Exit(const std::string& path, const std::vector<std::string>& args, int status);

  // Makes AccountName(uid) give `name` (unchecked, so a capture's placeholder can stand for the name);
  // without a uid, for every uid without an answer of its own. Unscripted accounts do not exist.
  ScriptedRunner& Account(std::string name, std::optional<uint32_t> uid = std::nullopt);

  base::Result<std::string> Run(const base::Context& ctx, const std::string& path,
                                const std::vector<std::string>& args, std::string_view input) override;
  base::Result<std::string> ReadProtectedFile(const base::Context& ctx, const std::string& path) override;
  std::optional<std::string> AccountName(uint32_t uid) override;

  const std::vector<Call>& calls() const { return calls_; }
  // The paths asked of ReadProtectedFile, in order.
  const std::vector<std::string>& files_read() const { return files_read_; }
  // Whether path+args was asked for at least once.
  bool Asked(const std::string& path, const std::vector<std::string>& args) const;

 private:
  struct Reply {
    bool ok = true;
    std::string output;
    base::Error error;
  };
  std::map<std::pair<std::string, std::vector<std::string>>, Reply> replies_;
  std::map<std::pair<std::string, std::vector<std::string>>, std::map<std::string, std::string>> by_input_;
  std::map<std::string, std::string> files_;
  std::map<std::string, base::Error> file_errors_;
  std::map<uint32_t, std::string> accounts_;
  std::optional<std::string> any_account_;
  std::vector<Call> calls_;
  std::vector<std::string> files_read_;
};

}  // namespace vexa::testing
