#include "platform/sealed_handover.h"

#include <windows.h>
#include <sddl.h>

#include "core/scope_exit.h"
#include "platform/random.h"
#include "platform/windows/scoped_handle.h"
#include "platform/windows/text.h"

namespace mossgate::platform {

namespace {

constexpr std::size_t kSealDigits = 32;
constexpr const wchar_t* kValueName = L"data";
// Only SYSTEM opens it; the administrator who made it still holds the handle it was made with.
constexpr const wchar_t* kSealAccess = L"O:BAD:P(A;;KA;;;SY)";

bool madeBySeal(std::string_view name) {
  if (name.size() != kSealPrefix.size() + kSealDigits ||
      name.substr(0, kSealPrefix.size()) != kSealPrefix) {
    return false;
  }
  for (char c : name.substr(kSealPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::wstring keyPath(std::string_view name) { return L"SOFTWARE\\" + windows::widen(name); }

}  // namespace

core::Result<std::string> sealForSystem(std::string_view bytes) {
  std::string name = std::string(kSealPrefix) + randomHex(kSealDigits / 2);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSealAccess, SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return core::Error(windows::errorText("the handover's security descriptor", GetLastError()));
  }
  windows::ScopedLocalMemory freeDescriptor(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HKEY key = nullptr;
  DWORD disposition = 0;
  LSTATUS made =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath(name).c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                      KEY_SET_VALUE | KEY_WOW64_64KEY, &attributes, &key, &disposition);
  if (made != ERROR_SUCCESS) return core::Error(windows::errorText("make the handover key", made));
  core::ScopeExit closeKey{[key] { RegCloseKey(key); }};
  if (disposition != REG_CREATED_NEW_KEY)
    return core::Error("the handover key existed already: refused");
  LSTATUS set =
      RegSetValueExW(key, kValueName, 0, REG_BINARY, reinterpret_cast<const BYTE*>(bytes.data()),
                     static_cast<DWORD>(bytes.size()));
  if (set != ERROR_SUCCESS) {
    removeSeal(name);
    return core::Error(windows::errorText("write the handover key", set));
  }
  return name;
}

core::Result<std::string> openSeal(std::string_view name) {
  if (!madeBySeal(name)) return core::Error("the package passed no handover key of its own");
  HKEY key = nullptr;
  LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath(name).c_str(), 0,
                                 KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (opened != ERROR_SUCCESS) return core::Error(windows::errorText("open the handover key", opened));
  std::string bytes;
  LSTATUS read = ERROR_SUCCESS;
  {
    core::ScopeExit closeKey{[key] { RegCloseKey(key); }};
    DWORD type = 0;
    DWORD size = 0;
    read = RegQueryValueExW(key, kValueName, nullptr, &type, nullptr, &size);
    if (read == ERROR_SUCCESS && type == REG_BINARY) {
      bytes.resize(size);
      read = RegQueryValueExW(key, kValueName, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()),
                              &size);
      bytes.resize(size);
    } else if (read == ERROR_SUCCESS) {
      read = ERROR_INVALID_DATA;
    }
  }
  removeSeal(name);
  if (read != ERROR_SUCCESS) return core::Error(windows::errorText("read the handover key", read));
  return bytes;
}

void removeSeal(std::string_view name) {
  if (!madeBySeal(name)) return;
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, keyPath(name).c_str(), KEY_WOW64_64KEY, 0);
}

}  // namespace mossgate::platform
