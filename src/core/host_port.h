// "host:port" texts, read and written one way everywhere: a host name or an IPv4
// address, or an IPv6 address in square brackets, then a colon and the port.
//
//   auto address = splitHostPort("[::1]:17789");   // {"::1", "17789"}
//   std::optional<std::uint16_t> port = parsePort(address->port);
//   std::string text = joinHostPort("fd00::1", "7000");   // "[fd00::1]:7000"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mossgate::core {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written; may be empty ("host:")
  bool operator==(const HostPort&) const = default;
};

// Nothing when there is no port separator, when brackets do not close right before it,
// or when an unbracketed host holds a colon (a bare IPv6 address).
std::optional<HostPort> splitHostPort(std::string_view text);

// A port written in decimal digits only, 0 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

// The host in brackets when it holds a colon, then ":" and the port.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace mossgate::core
