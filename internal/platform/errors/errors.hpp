#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ovrin::errors {

// Error is a value: a message, an optional cause and, optionally, a typed
// detail (a validation field, a server error code, ...). Copies share the
// same immutable node, so copying is cheap and identity survives copies:
// a sentinel compared with Is() is recognised wherever it is wrapped.
class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);

  // An error carrying a typed detail, found later with As<Detail>().
  template <class Detail>
  static Error WithDetail(std::string message, Detail detail);
  template <class Detail>
  static Error WithDetail(std::string message, Detail detail, Error cause);

  // The full message, wrapping context included.
  [[nodiscard]] const std::string& Message() const noexcept { return node_->message; }

  // The wrapped cause; null for an error at the end of its chain.
  [[nodiscard]] const Error* Cause() const noexcept { return node_->cause.get(); }

  // Whether both values are the very same error (not merely equal text).
  [[nodiscard]] bool SameAs(const Error& other) const noexcept { return node_ == other.node_; }

  // The first detail of type Detail along the chain, or null.
  template <class Detail>
  [[nodiscard]] const Detail* As() const noexcept;

 private:
  struct Node {
    std::string message;
    std::unique_ptr<const Error> cause;
    std::any detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static std::shared_ptr<const Node> MakeNode(std::string message, std::any detail,
                                              const Error* cause);

  friend Error Wrap(std::string_view context, Error cause);

  std::shared_ptr<const Node> node_;
};

// "context: <cause message>", with the cause reachable through the chain.
Error Wrap(std::string_view context, Error cause);

// Whether target is err itself or anywhere in err's chain.
bool Is(const Error& err, const Error& target) noexcept;

template <class T>
using Result = std::expected<T, Error>;

// The outcome of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// Wraps the error of a failed result with context; passes success through.
template <class T>
Result<T> WrapResult(std::string_view context, Result<T> result) {
  if (result) return result;
  return std::unexpected<Error>(Wrap(context, std::move(result).error()));
}

template <class Detail>
Error Error::WithDetail(std::string message, Detail detail) {
  return Error(MakeNode(std::move(message), std::any(std::move(detail)), nullptr));
}

template <class Detail>
Error Error::WithDetail(std::string message, Detail detail, Error cause) {
  return Error(MakeNode(std::move(message), std::any(std::move(detail)), &cause));
}

template <class Detail>
const Detail* Error::As() const noexcept {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (const auto* d = std::any_cast<Detail>(&e->node_->detail)) return d;
  }
  return nullptr;
}

}  // namespace ovrin::errors
