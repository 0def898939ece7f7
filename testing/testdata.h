// Reading test fixtures from the source tree.
#pragma once

#include <string>

namespace vexa::testing {

// Returns the bytes of `relative` (a path below the source root, such as
// "internal/nativeposture/testdata/pmset-custom-laptop.txt"). The source root comes from the environment
// variable VEXA_SOURCE_DIR, which CTest sets for every test; a missing file aborts the test program.
std::string ReadTestdata(const std::string& relative);

// The path of `relative` below the source root, for fixtures that are folders.
std::string TestdataPath(const std::string& relative);

}  // namespace vexa::testing
