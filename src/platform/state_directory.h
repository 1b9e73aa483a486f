// The state directory (-data: device.json, frpc.toml): checked before enroll spends a
// one-time code on it, so that a device never loses its credentials to a directory that
// cannot keep them or keep them private.
//
//   std::filesystem::path dir = "C:\\ProgramData\\Mossgate";
//   Status ready = checkStateDirectory(dir);          // exists, is a directory, takes a new file
//   Status private_ = checkStateDirectoryReaders(dir); // Windows: nobody else may read it
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mossgate::platform {

inline constexpr std::string_view kStateDirectoryMissing =
    " does not exist: create it first (the installation does)";
inline constexpr std::string_view kStateDirectoryNotDirectory = " is not a directory";
inline constexpr std::string_view kStateDirectoryNotWritable = " cannot be written: ";

// An error naming `dir` ("state directory <dir>" and what is wrong) unless it is a
// directory (links followed) in which this process can create, write and remove a file.
// The file it tries is an atomic-write temporary, removed again at once.
core::Status checkStateDirectory(const std::filesystem::path& dir);

// Windows: an error unless the access list of `dir` lets no account read it, or the files
// made in it, but SYSTEM, Administrators, the client service (by its own SID) and the
// directory's owner; the error names the account and says how to protect the
// directory. Linux: nothing (device.json is written with mode 0600, the owner's alone).
core::Status checkStateDirectoryReaders(const std::filesystem::path& dir);

// The one command, for an elevated console, that gives `dir` the state directory's
// protected access list (platform/access_list.h) as install-service and the package do.
std::string protectStateDirectoryCommand(const std::filesystem::path& dir);

// The error of checkStateDirectoryReaders: `dir` may be read by `account`.
std::string stateDirectoryReadableText(const std::filesystem::path& dir, std::string_view account);

}  // namespace mossgate::platform
