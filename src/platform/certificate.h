// X.509 parsing through the platform's certificate library.
//
//   #include "core/pem.h"
//   for (const core::PemBlock& block : core::pemBlocks(given<std::string>()))
//     if (parsesAsCertificate(block.der)) use(block);
#pragma once

#include <string_view>

namespace mossgate::platform {

// True when the DER bytes are exactly one X.509 certificate.
bool parsesAsCertificate(std::string_view der);

}  // namespace mossgate::platform
