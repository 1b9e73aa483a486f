// Replacing a file without ever leaving a partly written one: the bytes go to a
// ".frp-<digits>" file beside the target, which is flushed and renamed over it.
//
//   std::filesystem::path dir = "C:\\ProgramData\\Mossgate";
//   Status written = atomicFile(dir / "ca.crt", "-----BEGIN CERTIFICATE-----\n...", 0600);
//   Status device = writeJSON(dir / "device.json", given<core::Credentials>());   // indented, mode 0600
//   removeAtomicLeftovers(dir);   // at start: what a process killed mid-write left
#pragma once

#include <filesystem>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace mossgate::platform {

inline constexpr std::string_view kTempPrefix = ".frp-";

core::Status atomicFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Removes the temporaries that a process killed between creating one and renaming it
// left in `dir`: regular files named ".frp-" and digits only. Anything else stays; a
// failure to list or remove is ignored (the names are never reused).
void removeAtomicLeftovers(const std::filesystem::path& dir);

template <typename T>
core::Status writeJSON(const std::filesystem::path& path, const T& value) {
  return atomicFile(path, core::json::encodeIndented(value), 0600);
}

}  // namespace mossgate::platform
