// Which proxy, if any, a management request goes through. Pure rules over the
// values of HTTPS_PROXY and NO_PROXY, shared by every platform's transport.
//
//   ProxySettings settings{.httpsProxy = "http://proxy:3128", .noProxy = ".corp,10.0.0.0/8"};
//   std::string proxy = proxyFor(settings, "api.corp", 443);   // "" : go direct
//
// NO_PROXY is a comma-separated list; each entry, with blanks around it ignored, is
//   "*"                       every host goes direct;
//   a host name "example.com" that host and every name below it ("a.example.com");
//   ".example.com" or "*.example.com"   only the names below example.com;
//   an IP address, IPv6 with or without brackets;
//   a CIDR range "10.0.0.0/8", "fd00::/8";
// each optionally followed by ":port", which then must equal the request's port.
// "localhost" and loopback addresses (127.0.0.0/8, ::1) always go direct.
#pragma once

#include <string>
#include <string_view>

namespace mossgate::platform {

struct ProxySettings {
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy; empty: no proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
};

// True when a request to `host` (a name or an address, brackets allowed) and `port`
// must not use a proxy.
bool bypassesProxy(std::string_view host, int port, std::string_view noProxy);

// The proxy URL to use for a request to host:port, or "" for a direct connection.
std::string proxyFor(const ProxySettings& settings, std::string_view host, int port);

// HTTPS_PROXY and NO_PROXY of this process, each in lower case where the upper-case
// name is unset or empty.
ProxySettings proxySettingsFromEnvironment();

}  // namespace mossgate::platform
