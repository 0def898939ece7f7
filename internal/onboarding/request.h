// The setup request: what an ordinary user asks the privileged setup helper to install.
//
// The user writes a small JSON file {"url": ..., "code": ...} that only they can read, in a directory that
// only they can enter, and hands its absolute path to the helper. Everything in it is outside input:
// OpenRequest opens the file only when it is private to one non-root user (checked on the open handle, so
// the object checked is the object read), Decode reads it strictly through a size bound and accepts only a
// well-formed enrolment code, and Endpoint turns the instance address into the agent's log endpoint.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/result.h"

namespace vexa::onboarding {

// Largest request file accepted, in bytes.
inline constexpr size_t kMaxRequestBytes = 32768;
// Longest instance address accepted (after "https://" has been put in front), in bytes.
inline constexpr size_t kMaxURLBytes = 2048;

// Request is the decoded request file. Member names match without regard to letter case.
struct Request {
  std::string URL;   // "url": the instance, a domain with optional port and optional "https://"
  std::string Code;  // "code": an enrolment code
};

// Accepted is what an acceptable request asks for: the agent's endpoint and the trimmed enrolment code.
struct Accepted {
  std::string endpoint;
  std::string code;
};

// OpenRequest opens the request file at the absolute `path` read-only, without following a final link,
// non-blocking and close-on-exec, and accepts it only when the open file is a regular file owned by a
// user other than root, with one hard link and no permission for group or others, inside a directory
// (examined without following links) of the same owner that gives group and others no permission.
// When `user` is given (the helper was started by that user, with a real user id other than root's,
// through a set-user-id or launcher start), the request must also be that user's own: a file of another
// user, which root could open on the starter's behalf, is refused with "request of another user".
// System errors of the open come back unchanged; refusals are "absolute request path required",
// "regular request file required", "private user request required", "request directory owner
// mismatch" and "request of another user".
base::Result<base::Fd> OpenRequest(std::string_view path, std::optional<uid_t> user = std::nullopt);

// Decode reads at most kMaxRequestBytes + 1 bytes from `fd` and decodes them with DecodeBytes.
base::Result<Accepted> Decode(int fd);

// DecodeBytes decodes the content of a request file: one JSON object with at most the members of Request,
// optionally surrounded by white space. Errors: "invalid request" (too large, not such an object, or
// text after it), "invalid enrolment code", or Endpoint's error.
base::Result<Accepted> DecodeBytes(std::string_view data);

// Endpoint turns the instance address as the user gave it into the agent's log endpoint
// "https://" + host[:port] + "/api/v1/otlp/logs". Only an HTTPS address without user information, query,
// fragment or path (other than a single "/") is accepted; otherwise "enter an HTTPS instance domain
// without a path, query or credentials".
base::Result<std::string> Endpoint(std::string_view raw);

}  // namespace vexa::onboarding
