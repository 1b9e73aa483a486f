// The file primitives that atomic replacement needs, with the platform's durability:
// an exclusive create, a flush to disk and a rename that replaces the target.
//
//   auto file = createExclusive("device.json.tmp", 0600);   // fails when the name exists
//   if (!file.ok()) return alreadyExists(file.error()) ? Status() : Status(file.error());
//   if (Status st = (*file)->write("{}"); !st.ok()) return st;
//   (*file)->sync();
//   (*file)->close();
//   return replaceFile("device.json.tmp", "device.json");
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mossgate::platform {

class WritableFile {
 public:
  virtual ~WritableFile() = default;  // closes the file when still open
  virtual core::Status write(std::string_view bytes) = 0;
  virtual core::Status sync() = 0;
  virtual core::Status close() = 0;
};

// Creates `path` only when nothing exists there (an existing name is an error that
// `alreadyExists` recognises), readable and writable by the owner alone for 0600. On
// Windows a folder that is a link or junction is refused (the file would land elsewhere).
core::Result<std::unique_ptr<WritableFile>> createExclusive(const std::filesystem::path& path,
                                                            unsigned mode);
bool alreadyExists(const core::Error& err);

// A file opened to append to, such as a log, and the size it had when opened.
struct AppendFile {
  std::unique_ptr<WritableFile> file;
  std::uintmax_t size = 0;
};

// Opens `path` to append to it, creating it when missing (mode 0600 on Linux; on Windows
// it takes its folder's list), but never through a link: a symbolic link, junction or
// other reparse point at the name or at its folder, a file with more than one name (hard
// links) and anything but a regular file are refused, and nothing is created then. For
// files that a privileged service writes into a folder that others might have prepared.
core::Result<AppendFile> openForAppend(const std::filesystem::path& path);

// Renames `from` over `to`, replacing it, and makes the rename durable.
core::Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// A file that root wrote into a directory another account owns (root enrolling a device
// whose state directory belongs to the service's account): hands it to the directory's
// owner and group, so that the service can read it. Changes nothing when the file has
// that owner already or when the program does not run as root. Windows: nothing to do,
// the file takes the access list its directory passes on.
core::Status giveToDirectoryOwner(const std::filesystem::path& file);

enum class FinalLink { kFollow, kRefuse };

// A small file that a user could have replaced with something else: read only when it
// is a regular file (with kRefuse, a symbolic link or reparse point at the name itself
// is refused too) of at most `limit` bytes, counted before opening and again while
// reading. Opening never blocks on a FIFO. The error names the path.
core::Result<std::string> readRegularFile(const std::filesystem::path& path, std::size_t limit,
                                          FinalLink link);

// A new directory `prefix` + random digits inside `parent`, created exclusively (another
// name is drawn on a collision) and private whatever `parent` allows: mode 0700 on
// Linux; on Windows an access list of its own, not inherited, for SYSTEM and
// Administrators only. For files that hold secrets.
core::Result<std::filesystem::path> createPrivateDirectory(const std::filesystem::path& parent,
                                                           std::string_view prefix);

// Administrators' accounts here: root and the user running this program (Linux); SYSTEM,
// Administrators, TrustedInstaller and the user running this program (Windows).
//
// An error naming `path` unless it is a directory (not a link or reparse point to one)
// owned by such an account that no other account may change.
core::Status checkProtectedDirectory(const std::filesystem::path& path);

enum class FileReaders { kAnyone, kAdministratorsOnly };

// An error naming `path` unless it is a file (links followed) owned by such an account
// that no other account may change, and, with kAdministratorsOnly, no other may read.
core::Status checkProtectedFile(const std::filesystem::path& path, FileReaders readers);

}  // namespace mossgate::platform
