#include "internal/agentauth/signing.h"

#include "internal/ueu/signature.h"

namespace vexa::agentauth {

base::Result<void> signRequest(HttpRequest& request, std::string_view operation,
                               std::string_view key_id, const base::Bytes& seed32, base::Time now) {
  ueu::Headers headers;
  for (const auto& [name, value] : request.headers.fields()) headers.Add(name, value);
  auto r = ueu::SignRequest(request.method, headers, request.body, operation, key_id, seed32, now);
  if (!r) return r;
  HeaderList out;
  for (const auto& [name, value] : headers.entries()) out.Add(name, value);
  request.headers = std::move(out);
  return {};
}

}  // namespace vexa::agentauth
