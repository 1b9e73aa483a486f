/*
 * Exposes the MOSSGATE_VERSION macro as a constant and a printable product name.
 */
#include "core/version.h"

namespace mossgate::core {

const std::string_view kProductVersion = MOSSGATE_VERSION;

std::string productNameAndVersion() { return "Mossgate Client " + std::string(kProductVersion); }

}  // namespace mossgate::core
