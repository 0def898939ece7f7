// A copy of a built program where an installation would put it, for tests that run it as root or as
// another user.
//
// The build tree may lie anywhere: in a folder others can write (which the doctor rightly flags for the
// program it runs from) or in a private one (which another user cannot reach). Tests therefore run a copy
// placed in a folder of their own protected scratch space (see scratch_dir.h): root-owned, mode 0755,
// as /usr/local/libexec is on a Mac.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vexa::testing {

// InstallProgram copies `program` into `dir` (made with mode 0755 when missing) under its own name,
// owned by root with mode 0755, and returns the copy's path; "" when it cannot.
inline std::string InstallProgram(const std::string& program, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || ::chown(dir.c_str(), 0, 0) != 0 || ::chmod(dir.c_str(), 0755) != 0) return "";
  const std::string copy = dir + "/" + std::filesystem::path(program).filename().string();
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || ::chown(copy.c_str(), 0, 0) != 0 || ::chmod(copy.c_str(), 0755) != 0) return "";
  return copy;
}

}  // namespace vexa::testing
