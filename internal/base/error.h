// Error: the one error value of the system.
//
// An Error carries its full text, an optional wrapped cause and an optional kind (a typed payload such as
// an HTTP refusal or a system error with its errno). The text of a wrapping error is fixed when it is made,
// normally "context: " followed by the cause's text, so that the cause stays recognisable. Callers tell
// errors apart with Is (identity with a sentinel, looking through every level of wrapping) and As<K>
// (the first payload of kind K anywhere in the chain). Errors are immutable and cheap to copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vexa::base {

// ErrorKind is the base of every typed payload an Error can carry.
class ErrorKind {
 public:
  virtual ~ErrorKind() = default;
};

// SystemError is the kind of an error that came from a failed system call.
struct SystemError : ErrorKind {
  explicit SystemError(int e) : errnum(e) {}
  int errnum;
};

class Error {
 public:
  // An empty error; only for default construction of containers. Its text is empty.
  Error();
  explicit Error(std::string text);
  Error(const char* text) : Error(std::string(text)) {}  // NOLINT: allows `return Fail("...")`

  // Wrap makes an error whose text is `text` and whose cause is `cause`. `text` must already hold
  // the cause's text where the message format asks for it.
  static Error Wrap(std::string text, Error cause);
  // Prefix makes "prefix" + cause.message() wrapping cause, the common "context: %w" form.
  static Error Prefix(std::string_view prefix, Error cause);
  // WithKind attaches a typed payload; `cause` may be empty.
  static Error WithKind(std::string text, std::shared_ptr<const ErrorKind> kind,
                        const Error* cause = nullptr);
  // FromErrno makes "text: strerror(errnum)" carrying a SystemError kind.
  static Error FromErrno(std::string_view text, int errnum);

  const std::string& message() const;
  // The wrapped cause, or nullptr.
  const Error* cause() const;
  const ErrorKind* kind() const;

  // Identity: two copies of one error compare equal; two errors made separately with the same text do not.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

// Is reports whether `target` is `err` or any error wrapped inside it.
bool Is(const Error& err, const Error& target);

// As returns the first payload of kind K in the chain of `err`, or nullptr.
template <class K>
const K* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const auto* k = dynamic_cast<const K*>(e->kind())) return k;
  }
  return nullptr;
}

}  // namespace vexa::base
