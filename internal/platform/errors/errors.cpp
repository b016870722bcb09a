/*
 * Builds the immutable nodes that errors share, and searches the chains they form when one error
 * wraps another.
 */
#include "internal/platform/errors/errors.hpp"

namespace ovrin::errors {

Error::Error(std::string message) : node_(MakeNode(std::move(message), {}, nullptr)) {}

std::shared_ptr<const Error::Node> Error::MakeNode(std::string message, std::any detail,
                                                   const Error* cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->detail = std::move(detail);
  // Copying the cause copies only its handle, so the new node points at the cause's own node. Is()
  // relies on this to recognise a sentinel after wrapping.
  if (cause != nullptr) node->cause = std::make_unique<const Error>(*cause);
  return node;
}

Error Wrap(std::string_view context, Error cause) {
  std::string message;
  // The 2 leaves room for the ": " separator.
  message.reserve(context.size() + 2 + cause.Message().size());
  message.append(context).append(": ").append(cause.Message());
  return Error(Error::MakeNode(std::move(message), {}, &cause));
}

bool Is(const Error& err, const Error& target) noexcept {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

}  // namespace ovrin::errors
