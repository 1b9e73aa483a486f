/*
 * Words a process's exit code as an error, such as "exit status 3".
 */
#include <string>

#include "platform/process.h"

namespace mossgate::platform {

core::Error exitStatusError(long code) { return core::Error("exit status " + std::to_string(code)); }

}  // namespace mossgate::platform
