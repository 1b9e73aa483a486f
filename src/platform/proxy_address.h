// The address of the HTTPS_PROXY a request goes through, read once for every platform's
// transport: the proxy is always spoken to in plain HTTP (a CONNECT tunnel to the
// server), so an address naming any other scheme is refused rather than misread.
//
//   auto proxy = parseProxyAddress("http://agent:s%40cret@proxy.corp:3128");
//   proxy->hostPort();  // "proxy.corp:3128"
//   use(proxy->password);   // "s@cret" (percent-escapes decoded)
//   proxy->url();       // "http://agent:s%40cret@proxy.corp:3128", for programs that
//                       // take the proxy as a URL (frpc)
//
// The address may hold credentials, so errors never quote it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mossgate::platform {

// The port of a proxy address that names none, as common HTTP clients assume.
inline constexpr std::uint16_t kDefaultProxyPort = 1080;

struct ProxyAddress {
  std::string host;  // a name, or an address (IPv6 without brackets)
  bool hostIsAddress = false;
  std::uint16_t port = kDefaultProxyPort;
  // Decoded; present when the address has a user part, even an empty one.
  std::optional<std::string> user;
  std::string password;

  // "host:port", an IPv6 address in brackets.
  std::string hostPort() const;
  // The Proxy-Authorization value for the credentials ("Basic ..."), "" without them.
  std::string basicAuthorization() const;
  // "http://[user[:password]@]host:port" with the credentials percent-escaped again, so
  // that a reader decodes exactly the user and password above.
  std::string url() const;
};

// "http://[user[:password]@]host[:port]" or the same without "http://"; a path after it
// means nothing to a proxy and is ignored. Another scheme, no host or port 0 is an Error
// that names HTTPS_PROXY.
core::Result<ProxyAddress> parseProxyAddress(std::string_view text);

}  // namespace mossgate::platform
