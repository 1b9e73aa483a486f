// UTF-8 <-> UTF-16 for the wide Windows APIs, and Windows error texts.
//
//   std::wstring path = widen("C:\\ProgramData\\数据");
//   std::string shown = narrow(path);                                 // UTF-8 again
//   std::string text = errorText("open device.json", ERROR_ACCESS_DENIED);   // "open device.json: ..."
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace mossgate::platform::windows {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// "<what>: <system message>" for a GetLastError() code.
std::string errorText(const std::string& what, DWORD code);

}  // namespace mossgate::platform::windows
