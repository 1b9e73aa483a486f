#include "platform/machine_proxy.h"

#include <windows.h>

#include <string>

namespace mossgate::platform {

// The stored setting that `netsh winhttp set proxy` writes and WinHTTP's default
// configuration is made of. Read here rather than through WinHttpGetDefaultProxyConfiguration,
// which some implementations (Wine's) fill from the http_proxy variable when the stored
// setting names no proxy: a variable the agent must never take as the machine's proxy.
std::optional<MachineProxy> machineProxy() {
  constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"WinHttpSettings", RRF_RT_REG_BINARY, nullptr, nullptr,
                   &size) != ERROR_SUCCESS ||
      size == 0 || size > 64 * 1024) {
    return std::nullopt;
  }
  std::string bytes(size, '\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"WinHttpSettings", RRF_RT_REG_BINARY, nullptr,
                   bytes.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  bytes.resize(size);
  return parseWinHttpSettings(bytes);
}

}  // namespace mossgate::platform
