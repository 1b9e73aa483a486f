/*
 * Returns the path compiled in as MOSSGATE_POWERSHELL, without checking it.
 */
#include "platform/powershell.h"

namespace mossgate::platform {

core::Result<std::filesystem::path> powerShellPath() {
  return std::filesystem::path(MOSSGATE_POWERSHELL);
}

}  // namespace mossgate::platform
