#include "internal/admin/doctor_checks.h"

#include <netdb.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "internal/agent/delivery.h"
#include "internal/agentauth/exchange.h"
#include "internal/agentauth/server_key.h"
#include "internal/base/url.h"
#include "internal/base/installation.h"

namespace vexa::admin {

using Level = DoctorCheck::Level;

DoctorCheck tlsFailure(const std::string& authority, const base::Error& err) {
  using Cause = agentauth::ExchangeError::Cause;
  const auto* kind = base::As<agentauth::ExchangeError>(err);
  std::string action;
  if (kind != nullptr && (kind->cause == Cause::kCertificate || kind->cause == Cause::kTLS)) {
    action = "this Mac does not trust the certificate the service presented: if a proxy inspects TLS, exempt the "
             "endpoint or install its root in the System keychain; otherwise check the Mac's date";
  } else if (kind != nullptr && kind->cause == Cause::kLocal) {
    action = "this Mac's own TLS set-up failed before anything was sent: check the system's certificate "
             "authorities (the System Roots keychain) and reinstall the agent if that does not help";
  } else {
    action = "check that this Mac may reach " + authority + " (firewall, proxy, VPN)";
  }
  return failure("service.tls",
                 "TLS connection to " + authority + " with the system's trust failed: " + err.message(), action);
}

DoctorCheck clockCheck(base::Time now, std::string_view date) {
  auto served = base::ParseHTTPDate(date);
  if (!served) {
    return warning("service.clock", date.empty() ? "the answer carried no Date header" : "unreadable Date header",
                   "check that nothing between this Mac and the service rewrites answers");
  }
  const base::Duration diff = now > *served ? now - *served : *served - now;
  const std::string how = now > *served ? "ahead of" : "behind";
  if (diff > kClockTolerance) {
    return warning("service.clock", "this Mac's clock is " + ago(diff) + " " + how + " the service's",
                   "turn on automatic date and time (System Settings > General > Date & Time)");
  }
  return ok("service.clock", "this Mac's clock agrees with the service's (within " +
                                 std::to_string(kClockTolerance.count()) + " min)");
}

void serviceChecks(const base::Context& ctx, const agent::Config& cfg, const std::optional<agentauth::Identity>& id,
                   const DoctorEnv& env, std::vector<DoctorCheck>& out, std::vector<std::string>& service_ids) {
  auto url = base::ParseURL(cfg.Endpoint);
  if (!url) {
    out.push_back(failure("service.resolve", "endpoint " + cfg.Endpoint + " is not a URL", "fix the configuration"));
    return;
  }
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(url->host.c_str(), nullptr, &hints, &res); rc != 0) {
    out.push_back(failure("service.resolve", "endpoint host " + url->host + " does not resolve: " + ::gai_strerror(rc),
                          "check this Mac's DNS settings and network connection"));
    out.push_back(skipped("service.tls", "not tried: the host does not resolve"));
    return;
  }
  int addresses = 0;
  for (auto* a = res; a != nullptr; a = a->ai_next) ++addresses;
  ::freeaddrinfo(res);
  out.push_back(ok("service.resolve", "endpoint host " + url->host + " resolves (" + std::to_string(addresses) +
                                          (addresses == 1 ? " address)" : " addresses)")));

  // The one request: the unsigned GET of the service key document, through the agent's own client.
  auto client = agentauth::Client(env.client);
  agentauth::HttpRequest request;
  request.url = agentauth::Base(cfg.Endpoint) + "/v1/agents/server-key";
  request.context = ctx.WithTimeout(std::chrono::seconds(30));
  request.headers.Set("User-Agent", base::kAgentUserAgent);
  auto answer = client->Do(request, agentauth::kMaxResponseBody + 1);
  const base::Time now = env.clock->Now();
  if (!answer) {
    out.push_back(tlsFailure(url->Authority(), answer.error()));
    return;
  }
  client->CloseIdleConnections();
  out.push_back(ok("service.tls", "TLS connection to " + url->Authority() + " with the system's trust (HTTP " +
                                      std::to_string(answer->status) + ")"));

  // The clock: keys and signatures carry times.
  out.push_back(clockCheck(now, answer->headers.Get("Date")));

  const std::string key = "service.key";
  if (answer->body_failed || answer->body.size() > agentauth::kMaxResponseBody) {
    out.push_back(failure(key, "service key document unreadable or too large", "contact VEXA support"));
    return;
  }
  if (answer->status != 200) {
    out.push_back(failure(key, "service key document answered HTTP " + std::to_string(answer->status),
                          "check that the endpoint is the VEXA service's"));
    return;
  }
  if (id && id->Enrolled()) {
    auto verified = agentauth::VerifyServerKey(answer->body, id->Server.Identity, now);
    if (!verified) {
      out.push_back(failure(key, "service key document does not verify against the pinned identity " +
                                     id->Server.Identity + ": " + verified.error().message(),
                            "if a proxy rewrites this endpoint, exempt it; if VEXA replaced its identity, enrol again"));
      return;
    }
    service_ids.push_back(verified->EncryptionKey);
    out.push_back(ok(key, "service key " + verified->EncryptionKey + " verified against the pinned identity " +
                              id->Server.Identity));
    return;
  }
  // Not enrolled: nothing is pinned yet; the document must at least verify against its own identity.
  auto doc = nlohmann::json::parse(answer->body, nullptr, false);
  std::string own;
  if (doc.is_object() && doc.contains("identity") && doc["identity"].is_object() &&
      doc["identity"].contains("fingerprint") && doc["identity"]["fingerprint"].is_string()) {
    own = doc["identity"]["fingerprint"].get<std::string>();
    service_ids.push_back(own);
  }
  auto verified = agentauth::VerifyServerKey(answer->body, own, now);
  if (!verified) {
    out.push_back(failure(key, "service key document is invalid: " + verified.error().message(),
                          "check that the endpoint is the VEXA service's"));
    return;
  }
  service_ids.push_back(verified->EncryptionKey);
  out.push_back(ok(key, "service key " + verified->EncryptionKey + " verified against the document's own identity " +
                            own + " (not enrolled: nothing pinned yet)"));
}

}  // namespace vexa::admin
