#include "platform/shortcut.h"

namespace mossgate::platform {

core::Result<std::filesystem::path> commonProgramsFolder() {
  return core::Error("no Start menu here: desktop entries come with the package");
}

core::Status createShortcut(const std::filesystem::path&, const std::filesystem::path&,
                            const std::string&, const std::string&) {
  return core::Error("no Start menu here: desktop entries come with the package");
}

}  // namespace mossgate::platform
