// The proxy configured for the whole machine, for programs that run without proxy
// variables (a Windows service has none). Windows: WinHTTP's default configuration, as
// `netsh winhttp set proxy` sets it. Elsewhere the machine has no such setting.
//
//   if (auto machine = machineProxy()) settings = fromMachineProxy(machine->proxy, machine->bypass);
#pragma once

#include <optional>
#include <string>

namespace mossgate::platform {

struct MachineProxy {
  std::string proxy;   // WinHTTP's proxy list, e.g. "proxy.corp:3128" or "https=p:3128"
  std::string bypass;  // its bypass list, e.g. "<local>;*.corp"
};

// Nothing when the machine names no proxy or it cannot be read.
std::optional<MachineProxy> machineProxy();

}  // namespace mossgate::platform
