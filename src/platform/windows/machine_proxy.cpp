#include "platform/machine_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include "platform/windows/text.h"

namespace mossgate::platform {

std::optional<MachineProxy> machineProxy() {
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) return std::nullopt;
  std::optional<MachineProxy> found;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy && *info.lpszProxy) {
    found = MachineProxy{windows::narrow(info.lpszProxy),
                         info.lpszProxyBypass ? windows::narrow(info.lpszProxyBypass) : ""};
  }
  // The strings belong to the caller and are freed with GlobalFree.
  if (info.lpszProxy) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
  return found;
}

}  // namespace mossgate::platform
