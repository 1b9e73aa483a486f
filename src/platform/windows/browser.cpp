#include "platform/browser.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/text.h"

namespace mossgate::platform {

core::Status openInBrowser(const core::Context&, const std::string& url) {
  if (url.find('\0') != std::string::npos) {
    return core::Error(
        windows::errorText("open " + url.substr(0, url.find('\0')), ERROR_INVALID_PARAMETER));
  }
  std::wstring wide = windows::widen(url);
  // No owner window and no verb: the default action, which for an http address is the
  // default browser. Results of 32 and below are failures.
  HINSTANCE result = ShellExecuteW(nullptr, nullptr, wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (reinterpret_cast<INT_PTR>(result) > 32) return {};
  DWORD code = GetLastError();
  if (code == 0) code = ERROR_INVALID_PARAMETER;
  return core::Error(windows::errorText("ShellExecuteW " + url, code));
}

}  // namespace mossgate::platform
