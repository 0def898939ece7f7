#include "internal/agentauth/credential.h"
#include "internal/base/text.h"

namespace vexa::agentauth {

namespace {

const RE2& Compile(const char* pattern) {
  // Leaked on purpose: compiled once and used until the process ends.
  auto* re = new RE2(pattern);
  return *re;
}

}  // namespace

const RE2& CodePattern() {
  static const RE2& re = Compile(R"(vc_([0-9a-f-]{36})\.[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{22})");
  return re;
}
const RE2& BootstrapPattern() {
  static const RE2& re = Compile(R"(vb_([0-9a-f-]{36})\.[A-Za-z0-9_-]{43}\.[A-Za-z0-9_-]{22})");
  return re;
}
const RE2& unpinnedCredential() {
  static const RE2& re = Compile(R"(v[cb]_[0-9a-f-]{36}\.[A-Za-z0-9_-]{43})");
  return re;
}
const RE2& noncePattern() {
  static const RE2& re = Compile(R"([A-Za-z0-9_-]{43})");
  return re;
}
const RE2& agentIDPattern() {
  static const RE2& re = Compile(R"([0-9a-f-]{36})");
  return re;
}
const RE2& namePattern() {
  static const RE2& re = Compile(R"([a-zA-Z0-9][a-zA-Z0-9_.:-]{0,127})");
  return re;
}
const RE2& fingerprintPattern() {
  static const RE2& re = Compile(R"([A-Za-z0-9_-]{22})");
  return re;
}
const RE2& encryptionKeyPattern() {
  static const RE2& re = Compile(R"([0-9a-f]{16})");
  return re;
}

bool Matches(const RE2& re, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

base::Result<std::string> ReadCredential(std::string_view bytes) {
  std::string_view text = base::TrimSpace(bytes);
  if (Matches(unpinnedCredential(), text)) {
    return base::Fail(
        "this enrolment code or bootstrap key was issued by a VEXA release without end-to-end "
        "encryption; issue a new one");
  }
  if (Matches(CodePattern(), text) || Matches(BootstrapPattern(), text)) return std::string(text);
  return base::Fail("invalid enrolment code or bootstrap key");
}

base::Result<std::string> CredentialFingerprint(std::string_view text) {
  text = base::TrimSpace(text);
  if (!Matches(CodePattern(), text) && !Matches(BootstrapPattern(), text)) {
    return base::Fail("not an enrolment code or bootstrap key");
  }
  return std::string(text.substr(text.rfind('.') + 1));
}

std::string BootstrapProfile(std::string_view text) {
  std::string profile;
  if (RE2::FullMatch(re2::StringPiece(text.data(), text.size()), BootstrapPattern(), &profile)) {
    return profile;
  }
  return "";
}

}  // namespace vexa::agentauth
