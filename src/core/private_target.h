// Whether a mapping's target is an IP address inside this machine or its private network.
//
//   #include "core/error.h"
//   PrivateTarget t = privateTarget("192.168.1.20");
//   if (!t.isPrivate) return Error("not private");   // host names, zones and public addresses fail
//
// Loopback (127.0.0.0/8, ::1) and private ranges (10/8, 172.16/12, 192.168/16, fc00::/7)
// count; an IPv4-mapped IPv6 address is judged as its IPv4 address.
#pragma once

#include <string>
#include <string_view>

namespace mossgate::core {

struct PrivateTarget {
  std::string address;     // canonical text of the address judged; empty when the text is none
  bool isPrivate = false;  // clear for public addresses and for every failure
};

PrivateTarget privateTarget(std::string_view text);

}  // namespace mossgate::core
