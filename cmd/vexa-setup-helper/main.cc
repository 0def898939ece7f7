// vexa-setup-helper: installs, enrols and activates the posture agent on behalf of an ordinary user.
//
// Run once as root with "-request <absolute path>" naming the user's private setup request. It prints
// nothing but the usage text of a malformed command line and reports through its exit status alone.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/onboarding/request.h"
#include "internal/onboarding/setup.h"
#include "internal/onboarding/status.h"

namespace {

using vexa::onboarding::ExitCode;
using vexa::onboarding::Status;

constexpr auto kOverallLimit = std::chrono::seconds(240);

int usage(const char* prog, const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
  std::fprintf(stderr, "Usage of %s:\n  -request string\n    \tprivate setup request file\n", prog);
  return ExitCode(Status::Usage);
}

// parseFlags reads the options in the usual single-dash form ("-request p", "-request=p", also with two
// dashes). Option parsing stops at the first argument that is not an option or after "--"; whatever
// follows is ignored. Returns the request path (empty when not given) or nullopt after printing usage.
std::optional<std::string> parseFlags(int argc, char** argv) {
  const char* prog = argc > 0 ? argv[0] : "vexa-setup-helper";
  std::string request;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      usage(prog, "bad flag syntax: " + std::string(arg));
      return std::nullopt;
    }
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name != "request") {
      usage(prog, name == "h" || name == "help" ? "" : "flag provided but not defined: -" + std::string(name));
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= argc) {
        usage(prog, "flag needs an argument: -request");
        return std::nullopt;
      }
      value = argv[++i];
    }
    request = *value;
  }
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  const auto request = parseFlags(argc, argv);
  if (!request) return ExitCode(Status::Usage);
  if (request->empty()) return ExitCode(Status::Invalid);

  // Started by a user (a set-user-id or launcher start gives a real user id other than root's): only
  // that user's own request is taken, never one that root could read for them from another user.
  const uid_t starter = ::getuid();
  auto file = vexa::onboarding::OpenRequest(*request, starter != 0 ? std::optional<uid_t>(starter) : std::nullopt);
  if (!file) return ExitCode(Status::Invalid);
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(vexa::onboarding::kMaxRequestBytes)) {
    return ExitCode(Status::Invalid);
  }
  auto accepted = vexa::onboarding::Decode(file->get());
  (void)file->Close();
  if (!accepted) return ExitCode(Status::Invalid);

  const vexa::base::Context ctx = vexa::base::Context().WithTimeout(kOverallLimit);
  return ExitCode(vexa::onboarding::Setup(ctx, accepted->endpoint, accepted->code));
}
