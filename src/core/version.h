// The product's version: the one number of project() in CMakeLists.txt, which the
// executable's version resource and the installers carry too.
//
//   #include "core/log.h"
//   logLine(productNameAndVersion());   // "Mossgate Client 1.0.0"
#pragma once

#include <string>
#include <string_view>

namespace mossgate::core {

extern const std::string_view kProductVersion;  // "1.0.0"

std::string productNameAndVersion();

}  // namespace mossgate::core
