// Reading test fixtures from the source tree.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vexa::testing {

// Returns the bytes of `relative` (a path below the source root, such as
// "internal/probes/testdata/pmset-custom-laptop.txt"). The source root comes from the environment
// variable VEXA_SOURCE_DIR, which CTest sets for every test; a missing file aborts the test program.
std::string ReadTestdata(const std::string& relative);

// The path of `relative` below the source root, for fixtures that are folders.
std::string TestdataPath(const std::string& relative);

// The whole content of the file at `path`, empty when it cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vexa::testing
