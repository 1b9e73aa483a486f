// Error values: a message, an optional cause and an identity.
//
//   Error cause("exit status 1");
//   Error err = Error::wrap(cause, "frpc verify");   // "frpc verify: exit status 1"
//   if (isError(err, cause)) return err;             // identity, through every wrap
//
// A default-constructed Error means "no error"; `if (err)` is true for a real one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace mossgate::core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message);
  // An error with a complete message of its own that keeps `cause` inspectable.
  Error(std::string message, Error cause);

  // "prefix: <cause message>", keeping the cause.
  static Error wrap(Error cause, std::string_view prefix);

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& message() const;
  Error cause() const;

  // True when both denote the very same error value (not merely equal text).
  bool sameAs(const Error& other) const { return node_ && node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when `err` is `target` or wraps it somewhere down its cause chain.
bool isError(const Error& err, const Error& target);

}  // namespace mossgate::core
