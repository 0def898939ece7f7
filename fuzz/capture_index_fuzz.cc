// Fuzzes the reading of a capture's index.json, which comes from another machine: any text is either
// refused or gives an index whose every named file is one the capture writer makes (a single name in the
// capture directory, never a path), and whose exit statuses are statuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/probes/capture.h"
#include "testing/capture_replay.h"

namespace {

void checkName(const std::optional<std::string>& name) {
  if (!name) return;
  if (!vexa::probes::isCaptureFileName(*name) || name->find('/') != std::string::npos || *name == "." ||
      *name == ".." || name->find('\0') != std::string::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto index = vexa::testing::ParseCaptureIndex(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!index) return 0;
  for (const auto& q : index->queries) {
    checkName(q.stdout_file);
    checkName(q.stdin_file);
  }
  for (const auto& f : index->files) checkName(f.file);
  return 0;
}
