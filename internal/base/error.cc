#include "internal/base/error.h"

#include <cstring>
#include <optional>

namespace vexa::base {

struct Error::Node {
  std::string text;
  std::optional<Error> cause;
  std::shared_ptr<const ErrorKind> kind;
};

Error::Error() : node_(std::make_shared<Node>()) {}

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

Error Error::Wrap(std::string text, Error cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = std::move(cause);
  Error e;
  e.node_ = std::move(n);
  return e;
}

Error Error::Prefix(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += cause.message();
  return Wrap(std::move(text), std::move(cause));
}

Error Error::WithKind(std::string text, std::shared_ptr<const ErrorKind> kind, const Error* cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->kind = std::move(kind);
  if (cause != nullptr) n->cause = *cause;
  Error e;
  e.node_ = std::move(n);
  return e;
}

Error Error::FromErrno(std::string_view text, int errnum) {
  std::string t(text);
  t += ": ";
  t += std::strerror(errnum);
  return WithKind(std::move(t), std::make_shared<SystemError>(errnum));
}

const std::string& Error::message() const { return node_->text; }

const Error* Error::cause() const { return node_->cause ? &*node_->cause : nullptr; }

const ErrorKind* Error::kind() const { return node_->kind.get(); }

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

}  // namespace vexa::base
