#include "platform/proxy_address.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/base64.h"
#include "core/host_port.h"

namespace mossgate::platform {

namespace urls = boost::urls;

std::string ProxyAddress::hostPort() const { return core::joinHostPort(host, std::to_string(port)); }

std::string ProxyAddress::basicAuthorization() const {
  if (!user) return {};
  return "Basic " + core::encodeBase64(*user + ":" + password);
}

std::string ProxyAddress::url() const {
  std::string out = "http://";
  if (user) {
    // Everything but the unreserved characters escaped: ":", "@", "/", "%" and the rest
    // can then never end the user part or change what it decodes to.
    out += urls::encode(*user, urls::unreserved_chars);
    if (!password.empty()) out += ":" + urls::encode(password, urls::unreserved_chars);
    out += "@";
  }
  return out + hostPort();
}

core::Result<ProxyAddress> parseProxyAddress(std::string_view text) {
  std::string address(text);
  if (address.find("://") == std::string::npos) address = "http://" + address;
  auto url = urls::parse_uri(address);
  if (!url) return core::Error("HTTPS_PROXY is not a proxy address");
  // Checked before anything else: "socks5://host" must not pass as an HTTP proxy.
  if (url->scheme_id() != urls::scheme::http) {
    return core::Error("HTTPS_PROXY: only http:// proxies are supported");
  }
  auto type = url->host_type();
  bool usableHost = (type == urls::host_type::name || type == urls::host_type::ipv4 ||
                     type == urls::host_type::ipv6) &&
                    !url->encoded_host_address().empty();
  // The port from its text: port_number() wraps numbers past 65535 around.
  std::optional<std::uint16_t> port =
      url->has_port() ? core::parsePort(url->port()) : std::optional<std::uint16_t>(kDefaultProxyPort);
  if (!usableHost || !port || *port == 0) {
    return core::Error("HTTPS_PROXY names no usable host and port");
  }
  ProxyAddress proxy;
  proxy.host = url->host_address();  // decoded, IPv6 without brackets
  proxy.hostIsAddress = type != urls::host_type::name;
  proxy.port = *port;
  if (url->has_userinfo()) {
    proxy.user = url->user();
    proxy.password = url->password();
  }
  return proxy;
}

}  // namespace mossgate::platform
