/*
 * Builds the path of powershell.exe under the system directory, without checking that the file
 * exists.
 */
#include "platform/powershell.h"

#include <windows.h>

#include <string>

#include "platform/windows/text.h"

namespace mossgate::platform {

core::Result<std::filesystem::path> powerShellPath() {
  std::wstring directory(MAX_PATH, L'\0');
  UINT length = GetSystemDirectoryW(directory.data(), static_cast<UINT>(directory.size()));
  // A short buffer yields the size needed including the null, success the length without it: 300
  // leads to a resize and then 299.
  if (length > directory.size()) {
    directory.resize(length);
    length = GetSystemDirectoryW(directory.data(), static_cast<UINT>(directory.size()));
  }
  if (length == 0 || length > directory.size()) {
    return core::Error(windows::errorText("GetSystemDirectoryW", GetLastError()));
  }
  directory.resize(length);
  return std::filesystem::path(directory) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

}  // namespace mossgate::platform
