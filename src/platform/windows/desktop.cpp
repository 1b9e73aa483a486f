/*
 * Looks up console and window functions by name at run time and calls them through typed pointers.
 * If a library or function is missing, the operation quietly does nothing, or returns false where
 * it has a result. Narrow text is widened just before it is passed on.
 */
#include "platform/desktop.h"

#include <windows.h>

#include "platform/windows/text.h"

namespace mossgate::platform {

namespace {

// From the system directory only, never from beside the executable or the current folder.
template <typename Function>
Function systemFunction(const wchar_t* library, const char* name) {
  // The module reference is kept, so the returned function pointer stays valid.
  HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

void detachConsoleIfAlone() {
  using ListProcesses = DWORD(WINAPI*)(LPDWORD, DWORD);
  using Free = BOOL(WINAPI*)();
  auto list = systemFunction<ListProcesses>(L"kernel32.dll", "GetConsoleProcessList");
  auto freeConsole = systemFunction<Free>(L"kernel32.dll", "FreeConsole");
  if (list == nullptr || freeConsole == nullptr) return;
  // One slot is enough: the call returns the number of attached processes even when they do not
  // fit. Started from a shell the count is at least 2, and the console stays.
  DWORD ids[1];
  if (list(ids, 1) == 1) freeConsole();
}

bool raiseWindowTitled(const std::string& title) {
  using Find = HWND(WINAPI*)(LPCWSTR, LPCWSTR);
  using Show = BOOL(WINAPI*)(HWND, int);
  using Foreground = BOOL(WINAPI*)(HWND);
  auto find = systemFunction<Find>(L"user32.dll", "FindWindowW");
  auto show = systemFunction<Show>(L"user32.dll", "ShowWindowAsync");
  auto foreground = systemFunction<Foreground>(L"user32.dll", "SetForegroundWindow");
  if (find == nullptr || show == nullptr || foreground == nullptr) return false;
  std::wstring wide = windows::widen(title);
  HWND window = find(nullptr, wide.c_str());
  if (window == nullptr) return false;
  show(window, SW_RESTORE);
  // Windows may refuse the foreground change; true means only that the window was found.
  foreground(window);
  return true;
}

void showErrorBox(const std::string& caption, const std::string& text) {
  using Box = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  auto box = systemFunction<Box>(L"user32.dll", "MessageBoxW");
  if (box == nullptr) return;
  std::wstring wideText = windows::widen(text);
  std::wstring wideCaption = windows::widen(caption);
  box(nullptr, wideText.c_str(), wideCaption.c_str(), MB_ICONERROR | MB_SETFOREGROUND | MB_OK);
}

}  // namespace mossgate::platform
