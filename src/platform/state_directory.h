// The state directory (-data: device.json, frpc.toml): checked before enroll spends a
// one-time code on it, so that a device never loses its credentials to a directory that
// cannot keep them.
//
//   Status ready = checkStateDirectory(dir);   // exists, is a directory, takes a new file
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace mossgate::platform {

inline constexpr std::string_view kStateDirectoryMissing = " does not exist: create it first (the installation does)";
inline constexpr std::string_view kStateDirectoryNotDirectory = " is not a directory";
inline constexpr std::string_view kStateDirectoryNotWritable = " cannot be written: ";

// An error naming `dir` ("state directory <dir>" and what is wrong) unless it is a
// directory (links followed) in which this process can create, write and remove a file.
// The file it tries is an atomic-write temporary, removed again at once.
core::Status checkStateDirectory(const std::filesystem::path& dir);

}  // namespace mossgate::platform
