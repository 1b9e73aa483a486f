// Protected access lists for the folders that hold secrets, composed as SDDL: an owner
// and only the entries listed, none inherited from above (the "P" of "D:P"), each passed
// on to the files and folders made inside. Windows applies them; Linux keeps its modes
// and owners (the service's account gets its directory when the unit is installed).
//
//   Status st = applyAccessList(dir, stateDirectoryAccess());
//   Status made = makeProtectedDirectory(installDir / "SSH-Approval", administratorsOnlyAccess());
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mossgate::platform {

inline constexpr std::string_view kSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kLocalServiceSid = "S-1-5-19";  // NT AUTHORITY\LocalService

// FILE_ALL_ACCESS; and modify: read, write, execute and delete, but neither the access
// list nor the owner may be changed.
inline constexpr std::string_view kFullControl = "FA";
inline constexpr std::string_view kModify = "0x1301bf";

struct AccessEntry {
  std::string_view sid;
  std::string_view rights;
};

// "O:<owner>D:P" followed by "(A;OICI;<rights>;;;<sid>)" for each entry, in order.
std::string protectedAccessList(std::string_view ownerSid, std::span<const AccessEntry> entries);

// The state directory: SYSTEM and Administrators full control, the client service's
// account (LocalService) modify, nobody else; owned by Administrators.
std::string stateDirectoryAccess();

// SYSTEM and Administrators full control, nobody else; owned by Administrators.
std::string administratorsOnlyAccess();

// Windows: replaces the owner and the access list of the folder `path` with those of
// `sddl`; what the folder holds takes the entries it passes on. Linux: nothing.
core::Status applyAccessList(const std::filesystem::path& path, std::string_view sddl);

// Makes the folder `path` (its parent must exist) with the access list of `sddl` from its
// start, or gives an existing one that list as applyAccessList does. Linux: makes it with
// mode 0700 when it is missing.
core::Status makeProtectedDirectory(const std::filesystem::path& path, std::string_view sddl);

}  // namespace mossgate::platform
