/*
 * Answers questions about the running process and its machine through the wide Windows APIs, and
 * sets up its output streams. Text crosses to UTF-8 at this boundary, while paths stay wide.
 * Missing values come back as empty optionals, and failed path or host name queries as errors.
 */
#include "platform/system_info.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <vector>

#include "platform/windows/scoped_handle.h"
#include "platform/windows/text.h"

namespace mossgate::platform {

using windows::errorText;
using windows::narrow;
using windows::widen;

core::Result<std::filesystem::path> executablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return core::Error(errorText("executable path", GetLastError()));
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, from
    // 260 to 520 and so on, until the path fits.
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

core::Result<std::string> hostName() {
  wchar_t name[256];
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) {
    return core::Error(errorText("host name", GetLastError()));
  }
  // On success `size` has become the length without the terminator.
  return narrow(std::wstring_view(name, size));
}

std::optional<std::string> environmentVariable(const std::string& name) {
  std::wstring wide = widen(name);
  // This first call returns the size with the terminator, the second the length without it: for
  // "abc" 4, then 3, and the resize drops the spare character.
  DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    // Zero with another error code is taken as a variable that is set but empty.
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wide.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

std::optional<std::filesystem::path> homeDirectory() {
  auto profile = environmentVariable("USERPROFILE");
  // An empty profile variable counts as no home, so callers never get an empty path.
  if (!profile || profile->empty()) return std::nullopt;
  return std::filesystem::path(widen(*profile));
}

// If the token cannot be opened or queried, the answer is false.
bool runningElevated() {
  windows::ScopedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL asked = GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size);
  return asked && elevation.TokenIsElevated != 0;
}

std::string frpcExecutableName() { return "frpc.exe"; }

// `argv` is in the process's code page and may have lost characters, so the arguments are parsed
// again from the wide command line; `argv` serves only if that fails.
std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

void prepareStandardStreams() {
  SetConsoleOutputCP(CP_UTF8);
  // Text mode would turn each "\n" written into "\r\n"; binary mode passes the bytes through
  // unchanged.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace mossgate::platform
