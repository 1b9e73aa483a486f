#include "platform/system_only_file.h"

#include "platform/access_list.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"

namespace mossgate::platform {

namespace fs = std::filesystem;

core::Status writeSystemOnlyFile(const fs::path& path, std::string_view bytes) {
  if (core::Status written = atomicFile(path, bytes, 0600); !written.ok()) return written;
  // The file is opened by its own name and refused when that is a link or one of several
  // names: what is protected is the file the state directory holds, nothing elsewhere.
  core::Status made =
      protectTree(path, [](const fs::path&, ObjectKind) { return systemOnlyFileAccess(); });
  if (!made.ok()) {
    std::error_code ec;
    fs::remove(path, ec);
  }
  return made;
}

core::Result<std::string> readSystemOnlyFile(const fs::path& path) {
  return readRegularFile(path, kSystemOnlyFileLimit, FinalLink::kRefuse);
}

bool isMissing(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

}  // namespace mossgate::platform
