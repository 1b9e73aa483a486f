// Small files of the state directory that hold a secret only SYSTEM and the client
// service may read (platform/access_list.h: systemOnlyFileAccess): a one-time code that
// waits for the management server, what an installation puts back when it is undone.
//
//   #include "platform/access_list.h"
//   std::filesystem::path dataDir = "C:\\ProgramData\\Mossgate";
//   core::Status written = writeSystemOnlyFile(dataDir / kPendingEnrollmentFile, "{}");
//   core::Result<std::string> text = readSystemOnlyFile(dataDir / kPendingEnrollmentFile);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mossgate::platform {

inline constexpr std::size_t kSystemOnlyFileLimit = 64 * 1024;

// Replaces the file atomically (platform/atomic_file.h, mode 0600), then gives it its own
// protected list through its handle: a name that is a link, or a file with other names,
// is refused (and the file is removed again), as the state tree refuses them.
core::Status writeSystemOnlyFile(const std::filesystem::path& path, std::string_view bytes);

// The file's bytes, when it is a regular file of at most kSystemOnlyFileLimit bytes and
// no link; a missing file is the platform's error (isMissing tells it apart).
core::Result<std::string> readSystemOnlyFile(const std::filesystem::path& path);

// Whether nothing exists at `path` (a link, even a broken one, exists).
bool isMissing(const std::filesystem::path& path);

}  // namespace mossgate::platform
