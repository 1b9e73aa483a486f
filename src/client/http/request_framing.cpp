#include "client/http/request_framing.h"

#include <iterator>

namespace mossgate::client {

std::optional<http::status> refusedFraming(const http::request_header<>& head) {
  auto hosts = head.equal_range(http::field::host);
  if (std::distance(hosts.first, hosts.second) > 1) return http::status::bad_request;
  // Only what this server reads: a single "chunked" coding. Anything else ("chunked,
  // identity", "gzip, chunked", two fields) could frame the body differently in a proxy.
  auto codings = head.equal_range(http::field::transfer_encoding);
  auto count = std::distance(codings.first, codings.second);
  if (count > 1) return http::status::bad_request;
  if (count == 1 && codings.first->value() != "chunked") return http::status::bad_request;
  return std::nullopt;
}

}  // namespace mossgate::client
