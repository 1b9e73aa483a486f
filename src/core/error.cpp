/*
 * Builds errors as immutable nodes linked by shared pointers, so copies share one node and keep
 * its identity.
 */
#include "core/error.h"

namespace mossgate::core {

namespace {
const std::string kEmpty;
}

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), cause.node_})) {}

Error Error::wrap(Error cause, std::string_view prefix) {
  std::string message(prefix);
  message += ": ";
  message += cause.message();
  // Moved only now, since the message was read from cause above.
  return Error(std::move(message), std::move(cause));
}

const std::string& Error::message() const { return node_ ? node_->message : kEmpty; }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

// An empty target matches nothing; the walk stops at the empty Error past the last cause.
bool isError(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.cause()) {
    if (e.sameAs(target)) return true;
  }
  return false;
}

}  // namespace mossgate::core
