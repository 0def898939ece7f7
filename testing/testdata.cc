#include "testing/testdata.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vexa::testing {

std::string TestdataPath(const std::string& relative) {
  const char* root = std::getenv("VEXA_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/" + relative;
}

std::string ReadTestdata(const std::string& relative) {
  const std::string path = TestdataPath(relative);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "missing test fixture %s\n", path.c_str());
    std::abort();
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vexa::testing
