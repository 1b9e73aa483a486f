// Where the PowerShell interpreter for the maintenance scripts is. Never looked up through
// PATH: these scripts run as SYSTEM or root.
//
//   auto interpreter = powerShellPath();   // C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe
#pragma once

#include <filesystem>

#include "core/result.h"

namespace mossgate::platform {

// Windows: the system directory's WindowsPowerShell\v1.0\powershell.exe (an error when
// the system directory cannot be had). Linux: the path fixed when the program was built.
core::Result<std::filesystem::path> powerShellPath();

}  // namespace mossgate::platform
