// Enrolment credentials and the patterns of the identity protocol.
//
// An administrator hands an agent either an enrolment code ("vc_<id>.<secret>.<fingerprint>") or a
// bootstrap key for an enrolment profile ("vb_<profile>.<secret>.<fingerprint>"). The last segment pins
// the service: it is the Fingerprint of the service's identity key. Each pattern is compiled once and
// matched against the whole text.
#pragma once

#include <string>
#include <string_view>

#include <re2/re2.h>

#include "internal/base/result.h"

namespace vexa::agentauth {

const RE2& CodePattern();           // ^vc_([0-9a-f-]{36})\.[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{22}$
const RE2& BootstrapPattern();      // ^vb_([0-9a-f-]{36})\.[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{22}$
const RE2& unpinnedCredential();    // ^v[cb]_[0-9a-f-]{36}\.[A-Za-z0-9_-]{43}$
const RE2& noncePattern();          // ^[A-Za-z0-9_-]{43}$
const RE2& agentIDPattern();        // ^[0-9a-f-]{36}$
const RE2& namePattern();           // ^[a-zA-Z0-9][a-zA-Z0-9_.:-]{0,127}$
const RE2& fingerprintPattern();    // ^[A-Za-z0-9_-]{22}$
const RE2& encryptionKeyPattern();  // ^[0-9a-f]{16}$

// Matches reports whether the whole of `text` matches `re`.
bool Matches(const RE2& re, std::string_view text);


// ReadCredential reads a credential file's content: trimmed; a credential without fingerprint gets its
// own message; anything else that is not a code or bootstrap key is "invalid enrolment code or
// bootstrap key".
base::Result<std::string> ReadCredential(std::string_view bytes);

// CredentialFingerprint returns the fingerprint segment of a code or bootstrap key.
base::Result<std::string> CredentialFingerprint(std::string_view text);

// BootstrapProfile returns the profile id of a bootstrap key, or "" when `text` is not one.
std::string BootstrapProfile(std::string_view text);

}  // namespace vexa::agentauth
