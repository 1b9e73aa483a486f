// Replacing a file without ever leaving a partly written one: the bytes go to a
// ".frp-<digits>" file beside the target, which is flushed and renamed over it.
//
//   Status st = atomicFile(dir / "ca.crt", pem, 0600);
//   Status st = writeJSON(dir / "device.json", creds);   // indented, mode 0600
#pragma once

#include <filesystem>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace mossgate::platform {

inline constexpr std::string_view kTempPrefix = ".frp-";

core::Status atomicFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

template <typename T>
core::Status writeJSON(const std::filesystem::path& path, const T& value) {
  return atomicFile(path, core::json::encodeIndented(value), 0600);
}

}  // namespace mossgate::platform
