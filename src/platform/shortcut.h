// Start-menu entries for every user of the machine, as Explorer's shortcut files.
//
//   std::filesystem::path exe = "C:\\Program Files\\Mossgate\\mossgate-client.exe";
//   auto folder = commonProgramsFolder();   // C:\ProgramData\Microsoft\Windows\Start Menu\Programs
//   Status st = createShortcut(*folder / "Mossgate 客户端.lnk", exe, "open-ui", "Mossgate 客户端");
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace mossgate::platform {

// Windows: the Start menu's program folder of all users. Linux: an error (menus there
// come with desktop files from a package).
core::Result<std::filesystem::path> commonProgramsFolder();

// Writes the shortcut file `link` (replacing one there) that starts `target` with
// `arguments` in its folder, with `target`'s icon and `description` as its tip.
core::Status createShortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                            const std::string& arguments, const std::string& description);

}  // namespace mossgate::platform
