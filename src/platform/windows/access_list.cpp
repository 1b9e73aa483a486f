#include "platform/access_list.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "core/at_exit.h"
#include "core/path_text.h"
#include "platform/windows/text.h"

namespace mossgate::platform {

namespace {

core::Result<PSECURITY_DESCRIPTOR> descriptorOf(const std::filesystem::path& path, std::string_view sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(windows::widen(sddl).c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return core::Error(windows::errorText("security descriptor for " + core::pathText(path), GetLastError()));
  }
  return descriptor;
}

}  // namespace

core::Status makeProtectedDirectory(const std::filesystem::path& path, std::string_view sddl) {
  auto descriptor = descriptorOf(path, sddl);
  if (!descriptor.ok()) return descriptor.error();
  core::AtExit freeDescriptor{[d = *descriptor] { LocalFree(d); }};
  SECURITY_ATTRIBUTES attributes{sizeof attributes, *descriptor, FALSE};
  if (CreateDirectoryW(path.c_str(), &attributes)) return {};
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) return applyAccessList(path, sddl);
  return core::Error(windows::errorText("mkdir " + core::pathText(path), code));
}

core::Status applyAccessList(const std::filesystem::path& path, std::string_view sddl) {
  auto made = descriptorOf(path, sddl);
  if (!made.ok()) return made.error();
  PSECURITY_DESCRIPTOR descriptor = *made;
  core::AtExit freeDescriptor{[descriptor] { LocalFree(descriptor); }};
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  BOOL present = FALSE;
  GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  std::wstring name = path.wstring();
  // SetNamedSecurityInfo passes the inheritable entries on to what the folder holds.
  DWORD code = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                         PROTECTED_DACL_SECURITY_INFORMATION,
                                     owner, nullptr, dacl, nullptr);
  if (code != ERROR_SUCCESS) {
    return core::Error(windows::errorText("set the access list of " + core::pathText(path), code));
  }
  return {};
}

}  // namespace mossgate::platform
