#include "platform/state_directory.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "core/path_text.h"
#include "platform/access_list.h"
#include "platform/windows/scoped_handle.h"
#include "platform/windows/text.h"

namespace mossgate::platform {

namespace {

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = windows::narrow(text);
  LocalFree(text);
  return out;
}

// Text that does not parse as a SID matches nobody, which leads the caller to refuse rather than
// accept.
bool isSid(PSID sid, std::string_view text) {
  PSID other = nullptr;
  if (!ConvertStringSidToSidW(windows::widen(text).c_str(), &other)) return false;
  bool same = EqualSid(sid, other) != 0;
  LocalFree(other);
  return same;
}

}  // namespace

// Entries that apply to the directory itself or pass on to the files made inside count;
// an entry that only passes on to subfolders, or only to the creator, does not.
core::Status checkStateDirectoryReaders(const std::filesystem::path& dir) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                     nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) {
    return core::Error(windows::errorText("read the access list of " + core::pathText(dir), code));
  }
  windows::ScopedLocalMemory freeDescriptor(descriptor);
  auto refused = [&](const std::string& who) {
    return core::Error(stateDirectoryReadableText(dir, who));
  };
  if (dacl == nullptr) return refused("everyone");
  constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  const std::string writer = serviceSid(kStateWriterService);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      return core::Error(
          windows::errorText("read the access list of " + core::pathText(dir), GetLastError()));
    }
    auto header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    bool onItself = (header->AceFlags & INHERIT_ONLY_ACE) == 0;
    bool onFiles = (header->AceFlags & OBJECT_INHERIT_ACE) != 0;
    if (!onItself && !onFiles) continue;
    auto allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kReadRights) == 0) continue;
    PSID sid = &allowed->SidStart;
    if (isSid(sid, kSystemSid) || isSid(sid, kAdministratorsSid) || isSid(sid, writer)) continue;
    if (owner != nullptr && EqualSid(sid, owner)) continue;
    return refused(sidText(sid));
  }
  return {};
}

}  // namespace mossgate::platform
