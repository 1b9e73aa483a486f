#include "platform/access_list.h"

namespace mossgate::platform {

// Modes and owners protect files here; the systemd installation hands the directory to
// the service's account.
core::Status applyAccessList(const std::filesystem::path&, std::string_view) { return {}; }

}  // namespace mossgate::platform
