#include "platform/proxy_rules.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "core/host_port.h"
#include "platform/system_info.h"

namespace mossgate::platform {

namespace {

namespace ip = boost::asio::ip;

std::string lowerTrimmed(std::string_view text) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// An IPv4-mapped IPv6 address counts as the IPv4 address it carries.
std::optional<ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  ip::address address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::address(ip::make_address_v4(ip::v4_mapped, address.to_v6()));
  }
  return address;
}

bool inRange(const ip::address& address, std::string_view cidr) {
  boost::system::error_code ec;
  if (address.is_v4()) {
    ip::network_v4 range = ip::make_network_v4(std::string(cidr), ec);
    if (ec) return false;
    ip::network_v4 own(address.to_v4(), range.prefix_length());
    return own.canonical() == range.canonical();
  }
  ip::network_v6 range = ip::make_network_v6(std::string(cidr), ec);
  if (ec) return false;
  ip::network_v6 own(address.to_v6(), range.prefix_length());
  return own.canonical() == range.canonical();
}

struct Entry {
  std::string host;
  std::optional<int> port;  // none: any port
  bool valid = true;
};

// "[v6]" or "[v6]:port"; "name:port" or "v4:port"; a bare IPv6 address or range (several
// colons, no brackets) has no port.
Entry splitEntry(std::string_view entry) {
  bool bracketed = entry.front() == '[';
  if (!bracketed && std::count(entry.begin(), entry.end(), ':') != 1) {
    return Entry{std::string(entry), std::nullopt, true};
  }
  if (bracketed && entry.back() == ']') {
    std::string_view host = entry.substr(1, entry.size() - 2);
    return Entry{std::string(host), std::nullopt, !host.empty() && host.find(']') == host.npos};
  }
  auto split = core::splitHostPort(entry);
  if (!split) return Entry{{}, {}, false};
  std::optional<std::uint16_t> port = core::parsePort(split->port);
  return Entry{split->host, port ? std::optional<int>(*port) : std::nullopt,
               port.has_value() && !split->host.empty()};
}

bool matchesName(std::string_view host, std::string_view pattern) {
  if (pattern.substr(0, 2) == "*.") pattern.remove_prefix(1);
  bool apexToo = pattern.front() != '.';
  std::string suffix = apexToo ? "." + std::string(pattern) : std::string(pattern);
  if (apexToo && host == pattern) return true;
  return host.size() > suffix.size() && host.ends_with(suffix);
}

bool matchesEntry(std::string_view host, const std::optional<ip::address>& address, int port,
                  const Entry& entry) {
  if (entry.port && *entry.port != port) return false;
  if (entry.host.find('/') != std::string_view::npos) {
    return address && inRange(*address, entry.host);
  }
  if (auto entryAddress = parseAddress(entry.host)) {
    return address && *address == *entryAddress;
  }
  // Names never match an address written as digits.
  return !address && matchesName(host, entry.host);
}

}  // namespace

bool bypassesProxy(std::string_view rawHost, int port, std::string_view noProxy) {
  std::string host = lowerTrimmed(withoutBrackets(rawHost));
  if (host == "localhost") return true;
  std::optional<ip::address> address = parseAddress(host);
  if (address && address->is_loopback()) return true;

  std::string list = lowerTrimmed(noProxy);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = lowerTrimmed(std::string_view(list).substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    if (item == "*") return true;
    Entry entry = splitEntry(item);
    if (entry.valid && matchesEntry(host, address, port, entry)) return true;
  }
  return false;
}

std::string proxyFor(const ProxySettings& settings, std::string_view host, int port) {
  if (settings.httpsProxy.empty()) return {};
  if (bypassesProxy(host, port, settings.noProxy)) return {};
  return settings.httpsProxy;
}

ProxySettings proxySettingsFromEnvironment() {
  auto firstSet = [](const char* upper, const char* lower) {
    std::string value = environmentVariable(upper).value_or("");
    return value.empty() ? environmentVariable(lower).value_or("") : value;
  };
  return ProxySettings{firstSet("HTTPS_PROXY", "https_proxy"), firstSet("NO_PROXY", "no_proxy")};
}

}  // namespace mossgate::platform
