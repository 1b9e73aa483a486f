#include "platform/access_list.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace mossgate::platform {

// Modes and owners protect files here; the systemd installation hands the directory to
// the service's account.
core::Status applyAccessList(const std::filesystem::path&, std::string_view) { return {}; }
core::Status protectTree(const std::filesystem::path&, const TreeAccess&) { return {}; }
core::Status protectInstallDirectory(const std::filesystem::path&, const TreeAccess&) { return {}; }

core::Status makeProtectedDirectory(const std::filesystem::path& path, std::string_view) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::Error("mkdir " + path.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace mossgate::platform
