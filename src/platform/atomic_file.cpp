/*
 * Writes the bytes under a random temporary name in the target's own directory, then renames that
 * file over the target. The order write, sync, close, rename matters: the new content must be on
 * disk before it takes the target's name. A guard object removes the temporary on early returns,
 * and a separate sweep deletes what a killed process left.
 */
#include "platform/atomic_file.h"

#include <system_error>

#include "core/path_text.h"
#include "platform/file_system.h"
#include "platform/random.h"

namespace mossgate::platform {

namespace fs = std::filesystem;

namespace {

// Deletes the temporary name on every way out; after a successful rename there is
// nothing left under it, and a failed removal is of no consequence.
struct TempName {
  fs::path path;
  ~TempName() {
    if (!path.empty()) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
};

}  // namespace

core::Status atomicFile(const fs::path& path, std::string_view bytes, unsigned mode) {
  fs::path dir = path.parent_path();
  TempName temp;
  // Declared after temp and so destroyed first: on an early return the file is closed before its
  // name is removed.
  std::unique_ptr<WritableFile> file;
  for (;;) {
    auto number = randomNumber();
    if (!number.ok()) return number.error();
    fs::path candidate = dir / (std::string(kTempPrefix) + std::to_string(*number % 1000000000000));
    auto created = createExclusive(candidate, mode);
    if (created.ok()) {
      // Set only once the create succeeded, so a colliding file that belongs to another writer is
      // never deleted.
      temp.path = candidate;
      file = std::move(*created);
      break;
    }
    // A name already taken draws another number; any other error ends the loop.
    if (!alreadyExists(created.error())) return created.error();
  }
  if (auto st = file->write(bytes); !st.ok()) return st;
  if (auto st = file->sync(); !st.ok()) return st;
  if (auto st = file->close(); !st.ok()) return st;
  file.reset();
  if (auto st = replaceFile(temp.path, path); !st.ok()) return st;
  temp.path.clear();
  return {};
}

void removeAtomicLeftovers(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = core::pathText(it->path().filename());
    if (name.size() <= kTempPrefix.size() || name.compare(0, kTempPrefix.size(), kTempPrefix) != 0 ||
        name.find_first_not_of("0123456789", kTempPrefix.size()) != std::string::npos) {
      continue;
    }
    std::error_code ignored;
    // symlink_status does not follow links, so a link with a matching name stays.
    if (it->symlink_status(ignored).type() == fs::file_type::regular) fs::remove(it->path(), ignored);
  }
}

}  // namespace mossgate::platform
