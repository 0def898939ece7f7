#include "testing/scripted_runner.h"

#include <cerrno>

namespace vexa::testing {
namespace {

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

ScriptedRunner& ScriptedRunner::Answer(const std::string& path, const std::vector<std::string>& args,
                                       std::string output) {
  replies_[{path, args}] = Reply{true, std::move(output), base::Error()};
  return *this;
}

ScriptedRunner& ScriptedRunner::AnswerInput(const std::string& path, const std::vector<std::string>& args,
                                            std::string input, std::string output) {
  by_input_[{path, args}][std::move(input)] = std::move(output);
  return *this;
}

ScriptedRunner& ScriptedRunner::File(const std::string& path, std::string contents) {
  files_[path] = std::move(contents);
  return *this;
}

ScriptedRunner& ScriptedRunner::FailFile(const std::string& path, base::Error err) {
  file_errors_.insert_or_assign(path, std::move(err));
  return *this;
}

ScriptedRunner& ScriptedRunner::Fail(const std::string& path, const std::vector<std::string>& args,
                                     base::Error err) {
  replies_[{path, args}] = Reply{false, "", std::move(err)};
  return *this;
}

ScriptedRunner& ScriptedRunner::Exit(const std::string& path, const std::vector<std::string>& args, int status) {
  return Fail(path, args,
              base::Error("native query " + baseName(path) + " exited with status " + std::to_string(status)));
}

base::Result<std::string> ScriptedRunner::Run(const base::Context& ctx, const std::string& path,
                                              const std::vector<std::string>& args, std::string_view input) {
  calls_.push_back(Call{path, args, std::string(input)});
  if (ctx.Done()) return base::Fail("native query " + baseName(path) + " timed out");
  if (auto in = by_input_.find({path, args}); in != by_input_.end()) {
    if (auto hit = in->second.find(std::string(input)); hit != in->second.end()) return hit->second;
  }
  auto it = replies_.find({path, args});
  if (it == replies_.end()) return base::Fail(base::Error::FromErrno(path, ENOENT));
  if (!it->second.ok) return base::Fail(it->second.error);
  return it->second.output;
}

base::Result<std::string> ScriptedRunner::ReadProtectedFile(const base::Context& ctx, const std::string& path) {
  files_read_.push_back(path);
  if (ctx.Done()) return base::Fail("protected file read cancelled");
  if (auto err = file_errors_.find(path); err != file_errors_.end()) return base::Fail(err->second);
  auto it = files_.find(path);
  if (it == files_.end()) return base::Fail(base::Error::FromErrno(path, ENOENT));
  return it->second;
}

ScriptedRunner& ScriptedRunner::Account(std::string name, std::optional<uint32_t> uid) {
  if (uid) {
    accounts_[*uid] = std::move(name);
  } else {
    any_account_ = std::move(name);
  }
  return *this;
}

std::optional<std::string> ScriptedRunner::AccountName(uint32_t uid) {
  if (auto it = accounts_.find(uid); it != accounts_.end()) return it->second;
  return any_account_;
}

bool ScriptedRunner::Asked(const std::string& path, const std::vector<std::string>& args) const {
  for (const auto& c : calls_) {
    if (c.path == path && c.args == args) return true;
  }
  return false;
}

}  // namespace vexa::testing
