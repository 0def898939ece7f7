// Fuzzes the URL parser: no input may crash it, and every URL it accepts must be re-assembled from its
// parts into exactly the input (the scheme's letter case aside, and the ":" of an empty port, which
// leaves no port behind), so that no byte of the text is lost, moved or invented.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/url.h"

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = vexa::base::ParseURL(text);
  if (!url) {
    if (url.error().message() != "invalid URL") std::abort();
    return 0;
  }
  if (url->host.empty() || (!url->path.empty() && url->path[0] != '/')) std::abort();
  if (url->port && *url->port == 0) std::abort();

  std::string head = url->scheme + "://";
  if (url->userinfo) head += *url->userinfo + "@";
  head += url->Authority();
  std::string tail = url->path;
  if (url->query) tail += "?" + *url->query;
  if (url->fragment) tail += "#" + *url->fragment;

  std::string input(text);
  for (size_t i = 0; i < url->scheme.size(); ++i) input[i] = Lower(input[i]);
  const bool same = input == head + tail || (!url->port && input == head + ":" + tail);
  if (!same) std::abort();
  return 0;
}
