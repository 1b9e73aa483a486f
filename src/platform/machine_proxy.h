// The proxy configured for the whole machine, for programs that run without proxy
// variables (a Windows service has none). Windows: WinHTTP's default configuration, as
// `netsh winhttp set proxy` sets it. Elsewhere the machine has no such setting.
//
//   #include "platform/proxy_rules.h"
//   ProxySettings settings = currentProxySettings();
//   if (auto machine = machineProxy()) settings = fromMachineProxy(machine->proxy, machine->bypass);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mossgate::platform {

struct MachineProxy {
  std::string proxy;   // WinHTTP's proxy list, e.g. "proxy.corp:3128" or "https=p:3128"
  std::string bypass;  // its bypass list, e.g. "<local>;*.corp"
};

// Nothing when the machine names no proxy or it cannot be read.
std::optional<MachineProxy> machineProxy();

// The stored WinHTTP setting (the registry value WinHttpSettings): three little-endian
// 32-bit words (version, counter, flags; flag 2: a named proxy), then the proxy list and
// the bypass list, each a 32-bit length and that many bytes. Nothing for a setting that
// names no proxy or does not read.
std::optional<MachineProxy> parseWinHttpSettings(std::string_view bytes);

}  // namespace mossgate::platform
