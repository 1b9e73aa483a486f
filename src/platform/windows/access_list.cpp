#include "platform/access_list.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "core/at_exit.h"
#include "core/path_text.h"
#include "platform/windows/text.h"

namespace mossgate::platform {

core::Status applyAccessList(const std::filesystem::path& path, std::string_view sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(windows::widen(sddl).c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return core::Error(windows::errorText("security descriptor for " + core::pathText(path), GetLastError()));
  }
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
