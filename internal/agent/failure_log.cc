#include "internal/agent/failure_log.h"

#include <string>

#include "internal/base/log_file.h"

namespace vexa::agent {

using base::Error;
using base::Result;

Result<void> appendLogLine(std::string_view path, std::string_view line) {
  return base::AppendLogLine(path, line);
}

void reportFailure(std::string_view log_path, std::FILE* fallback, const Error& e) {
  const std::string line = "vexa-posture: " + e.message() + "\n";
  if (!log_path.empty() && appendLogLine(log_path, line)) return;
  std::fwrite(line.data(), 1, line.size(), fallback);
  std::fflush(fallback);
}

}  // namespace vexa::agent
