#include "platform/request_start.h"

#include "platform/https_transport.h"

namespace mossgate::platform {

core::Error requestTimedOut(const std::string& name, std::chrono::milliseconds limit) {
  // A server that does not answer in time counts as one that cannot be reached.
  return core::Error(name + ": timed out after " + std::to_string(limit.count()) + " ms",
                     errUnreachable);
}

}  // namespace mossgate::platform
