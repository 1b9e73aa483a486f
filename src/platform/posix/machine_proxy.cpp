#include "platform/machine_proxy.h"

namespace mossgate::platform {

// Linux has no machine-wide proxy setting beside the variables.
std::optional<MachineProxy> machineProxy() { return std::nullopt; }

}  // namespace mossgate::platform
