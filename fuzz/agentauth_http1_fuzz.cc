// Feeds arbitrary bytes as a server's answer to the response reader, in pieces whose sizes come from the
// input, and checks what the reader promises: it never keeps more body than its limit, and a reusable
// connection only follows a complete answer that stayed within the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/agentauth/http1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = data[0] * 16u;
  const size_t step = (data[1] % 64u) + 1;
  std::string_view wire(reinterpret_cast<const char*>(data + 2), size - 2);
  vexa::agentauth::ResponseReader reader(limit);
  bool ok = true;
  for (size_t i = 0; i < wire.size() && ok; i += step) ok = reader.Feed(wire.substr(i, step)).has_value();
  if (ok) (void)reader.Finish();
  if (reader.response().body.size() > limit) std::abort();
  if (reader.reusable() && (!reader.done() || !reader.headers_done())) std::abort();
  if (reader.headers_done() && (reader.response().status < 200 || reader.response().status > 599)) {
    std::abort();
  }
  return 0;
}
