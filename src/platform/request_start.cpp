#include "platform/request_start.h"

namespace mossgate::platform {

core::Error requestTimedOut(const std::string& name, std::chrono::milliseconds limit) {
  return core::Error(name + ": timed out after " + std::to_string(limit.count()) + " ms");
}

}  // namespace mossgate::platform
