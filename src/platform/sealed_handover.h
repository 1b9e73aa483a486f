// Bytes handed from one process of an installation to a later one without passing
// through the installer's tables or log: the immediate action that reads a secret
// property seals it, and only the name of the seal travels on in the deferred action's
// data. Windows: a volatile registry key (gone at the next start at the latest) right
// under HKLM\SOFTWARE, named kSealPrefix and random hex digits, that only SYSTEM may
// open; sealing needs an administrator's rights. Windows only, like the package's
// actions that use it (platform/installer_session.h).
//
//   auto name = sealForSystem("ONE-TIME-CODE");   // immediate action, as the installing admin
//   if (!name.ok()) return name.error();
//   auto code = openSeal(*name);                  // deferred action, as SYSTEM: read and removed
//   removeSeal(*name);                            // rollback: gone, whether opened or not
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace mossgate::platform {

inline constexpr std::string_view kSealPrefix = "Mossgate Handover ";

core::Result<std::string> sealForSystem(std::string_view bytes);
// The bytes, and the seal removed; a name not made by sealForSystem is refused.
core::Result<std::string> openSeal(std::string_view name);
void removeSeal(std::string_view name);

}  // namespace mossgate::platform
