#include "core/private_target.h"

#include <array>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace mossgate::core {

namespace {

// Strict dotted decimal: four parts of 1 to 3 digits, no leading zeros, each at most 255.
// Platform parsers differ on "127.1", "010.0.0.1" and the like; none of those is accepted.
std::optional<std::array<unsigned char, 4>> parseDottedDecimal(std::string_view text) {
  std::array<unsigned char, 4> bytes{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < bytes.size(); ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return bytes;
}

bool isPrivateV4(const std::array<unsigned char, 4>& b) {
  return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
         (b[0] == 192 && b[1] == 168);
}

bool isPrivateV6(const boost::asio::ip::address_v6& address) {
  return address.is_loopback() || (address.to_bytes()[0] & 0xFE) == 0xFC;
}

// IPv6 text: hex groups and colons, with an optional dotted-decimal IPv4 tail that must
// itself be strict.
bool plausibleV6(std::string_view text) {
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return true;
  std::size_t lastColon = text.rfind(':');
  return lastColon < dot && parseDottedDecimal(text.substr(lastColon + 1)).has_value();
}

}  // namespace

PrivateTarget privateTarget(std::string_view text) {
  namespace ip = boost::asio::ip;
  // A zone ("fe80::1%eth0") names an interface of this host: never a valid target.
  if (text.find('%') != std::string_view::npos) return {};

  // Without a colon only IPv4 can match, and only strict dotted decimal is accepted, which
  // is already the address's canonical text: no system parse and no text round trip.
  // (Checking thousands of mappings of a configuration spent most of its time there.)
  if (text.find(':') == std::string_view::npos) {
    auto bytes = parseDottedDecimal(text);
    if (!bytes) return {};
    return PrivateTarget{std::string(text), isPrivateV4(*bytes)};
  }

  // With a colon it can only be IPv6.
  boost::system::error_code ec;
  ip::address_v6 v6 = ip::make_address_v6(std::string(text), ec);
  if (ec) return {};
  if (!plausibleV6(text) || v6.scope_id() != 0) return {};
  if (v6.is_v4_mapped()) {
    ip::address_v4 v4 = ip::make_address_v4(ip::v4_mapped, v6);
    return PrivateTarget{v4.to_string(), isPrivateV4(v4.to_bytes())};
  }
  return PrivateTarget{v6.to_string(), isPrivateV6(v6)};
}

}  // namespace mossgate::core
