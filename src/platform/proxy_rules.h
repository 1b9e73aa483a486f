// Which proxy, if any, a connection goes through: the management requests of every
// platform's transport and frpc's connection to the tunnel server decide it here, with
// the same rules over the same settings.
//
//   ProxySettings settings{
//       .httpsProxy = "http://proxy:3128", .noProxy = ".corp,10.0.0.0/8", .machineBypass = ""};
//   std::string proxy = proxyFor(settings, "api.corp", 443);   // "" : go direct
//   std::string used = proxyFor(currentProxySettings(), "manage.example", 443);
//
// NO_PROXY is a comma-separated list; each entry, with blanks around it ignored, is
//   "*"                       every host goes direct;
//   a host name "example.com" that host and every name below it ("a.example.com");
//   ".example.com" or "*.example.com"   only the names below example.com;
//   an IP address, IPv6 with or without brackets;
//   a CIDR range "10.0.0.0/8", "fd00::/8";
// each optionally followed by ":port", which then must equal the request's port.
// "localhost" and loopback addresses (127.0.0.0/8, ::1) always go direct.
//
// Without HTTPS_PROXY, the machine's proxy applies where the system has one (Windows:
// the WinHTTP default set by `netsh winhttp set proxy`), with its own bypass list, a list
// separated by ";" (or blanks) of host patterns in which "*" stands for any run of
// characters, an optional ":port" must equal the port, and "<local>" means every name
// without a dot. NO_PROXY still applies on top of it.
#pragma once

#include <string>
#include <string_view>

namespace mossgate::platform {

struct ProxySettings {
  std::string httpsProxy;     // HTTPS_PROXY, else https_proxy; empty: no proxy
  std::string noProxy;        // NO_PROXY, else no_proxy
  std::string machineBypass;  // the bypass list of the machine's proxy, when that is used
};

// True when a request to `host` (a name or an address, brackets allowed) and `port`
// must not use a proxy.
bool bypassesProxy(std::string_view host, int port, std::string_view noProxy);

// True when the machine's bypass list (above) names `host` and `port`.
bool bypassedByMachineList(std::string_view host, int port, std::string_view bypassList);

// The proxy URL to use for a request to host:port, or "" for a direct connection.
std::string proxyFor(const ProxySettings& settings, std::string_view host, int port);

// HTTPS_PROXY and NO_PROXY of this process, each in lower case where the upper-case
// name is unset or empty.
ProxySettings proxySettingsFromEnvironment();

// The machine's proxy as WinHTTP keeps it: `proxyList` is "host:port", or entries such as
// "http=host:port;https=host:port" of which the one for https (else one without a scheme)
// applies; `bypassList` as above. An empty `httpsProxy` when no entry applies.
ProxySettings fromMachineProxy(std::string_view proxyList, std::string_view bypassList);

// The settings both channels use: the variables when HTTPS_PROXY or https_proxy is set,
// otherwise the machine's proxy (if the system has one) with NO_PROXY still applying.
ProxySettings currentProxySettings();

}  // namespace mossgate::platform
