#include "platform/proxy_rules.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "core/host_port.h"
#include "platform/machine_proxy.h"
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

// `text` matched whole by `pattern`, in which "*" stands for any run of characters.
bool globMatches(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0, starAt = std::string_view::npos, resumeAt = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starAt = p++;
      resumeAt = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (starAt != std::string_view::npos) {
      p = starAt + 1;
      t = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Calls `each` with every non-empty item of a list separated by ";", "," or blanks.
template <typename Each>
void forEachListed(std::string_view list, Each each) {
  auto isSeparator = [](char c) {
    return c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && isSeparator(list[i])) ++i;
    std::size_t start = i;
    while (i < list.size() && !isSeparator(list[i])) ++i;
    if (i > start) each(list.substr(start, i - start));
  }
}

bool matchesMachineEntry(std::string_view host, int port, std::string entry) {
  if (entry == "<local>") {
    // Names without a dot; an address is no name (IPv6 ones have no dot either).
    return host.find('.') == std::string_view::npos && !parseAddress(host);
  }
  if (auto scheme = entry.find("://"); scheme != std::string::npos) entry.erase(0, scheme + 3);
  std::string_view pattern = entry;
  std::optional<int> wantedPort;
  if (std::count(entry.begin(), entry.end(), ':') == 1 || (!entry.empty() && entry.front() == '[')) {
    std::size_t colon = entry.rfind(':');
    std::size_t bracket = entry.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
      std::string_view portText = std::string_view(entry).substr(colon + 1);
      pattern = std::string_view(entry).substr(0, colon);
      if (portText != "*") {
        auto parsed = core::parsePort(portText);
        if (!parsed) return false;
        wantedPort = *parsed;
      }
    }
    pattern = withoutBrackets(pattern);
  }
  if (wantedPort && *wantedPort != port) return false;
  if (auto patternAddress = parseAddress(pattern)) {
    auto address = parseAddress(host);
    return address && *address == *patternAddress;
  }
  return globMatches(host, pattern);
}

}  // namespace

bool bypassedByMachineList(std::string_view rawHost, int port, std::string_view bypassList) {
  std::string host = lowerTrimmed(withoutBrackets(rawHost));
  bool bypassed = false;
  forEachListed(bypassList, [&](std::string_view item) {
    if (!bypassed && matchesMachineEntry(host, port, lowerTrimmed(item))) bypassed = true;
  });
  return bypassed;
}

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
  if (bypassedByMachineList(host, port, settings.machineBypass)) return {};
  return settings.httpsProxy;
}

ProxySettings proxySettingsFromEnvironment() {
  auto firstSet = [](const char* upper, const char* lower) {
    std::string value = environmentVariable(upper).value_or("");
    return value.empty() ? environmentVariable(lower).value_or("") : value;
  };
  return ProxySettings{firstSet("HTTPS_PROXY", "https_proxy"), firstSet("NO_PROXY", "no_proxy"), {}};
}

ProxySettings fromMachineProxy(std::string_view proxyList, std::string_view bypassList) {
  std::string forHttps, withoutScheme;
  forEachListed(proxyList, [&](std::string_view item) {
    std::size_t equals = item.find('=');
    std::size_t scheme = item.find("://");
    if (equals != std::string_view::npos && (scheme == std::string_view::npos || equals < scheme)) {
      if (forHttps.empty() && lowerTrimmed(item.substr(0, equals)) == "https") {
        forHttps = std::string(item.substr(equals + 1));
      }
    } else if (withoutScheme.empty()) {
      withoutScheme = std::string(item);
    }
  });
  std::string chosen = forHttps.empty() ? withoutScheme : forHttps;
  // WinHTTP speaks plain HTTP to a proxy named without a scheme.
  if (!chosen.empty() && chosen.find("://") == std::string::npos) chosen = "http://" + chosen;
  return ProxySettings{chosen, {}, std::string(bypassList)};
}

ProxySettings currentProxySettings() {
  ProxySettings settings = proxySettingsFromEnvironment();
  if (!settings.httpsProxy.empty()) return settings;
  std::optional<MachineProxy> machine = machineProxy();
  if (!machine) return settings;
  ProxySettings fromMachine = fromMachineProxy(machine->proxy, machine->bypass);
  fromMachine.noProxy = settings.noProxy;
  return fromMachine;
}

}  // namespace mossgate::platform
