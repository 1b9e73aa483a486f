// Objects opened where their name says, never through a link: the checks that keep the
// code that runs as SYSTEM from writing or changing what a symbolic link, junction or
// other reparse point names. Each object is opened with FILE_FLAG_OPEN_REPARSE_POINT (so
// a link is opened as itself), then refused when it is a reparse point, or when the path
// Windows resolves its handle to does not lie right in its folder's own (how a link
// shows where the system keeps no reparse data, as under Wine). Only the folder is
// compared, so that a name given in its short form (PROGRA~3) still counts as in place.
//
//   #include "platform/windows/scoped_handle.h"
//   std::filesystem::path dir = "C:\\ProgramData\\Mossgate";
//   std::filesystem::path path = dir / "device.json";
//   ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
//                                 OPEN_EXISTING, 0, nullptr));
//   auto folder = placedFolder(dir);                 // the folder's final path, checked
//   Status st = checkInPlace(file.get(), path, *folder);
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "core/result.h"

namespace mossgate::platform::windows {

// "<path> is a link or junction (a reparse point): refused".
core::Error linkRefused(const std::filesystem::path& path);

// The path the handle's object has, as GetFinalPathNameByHandleW gives it ("\\?\C:\...").
core::Result<std::wstring> finalPath(HANDLE handle, const std::filesystem::path& shown);

// An error unless the object of `handle` is no reparse point and its final path lies right
// in the folder whose final path is `folderFinal` (compared as Windows compares names,
// ignoring case).
core::Status checkInPlace(HANDLE handle, const std::filesystem::path& path,
                          const std::wstring& folderFinal);

// The final path of the folder `dir`, after checking that it is a folder in place in its
// parent (the parent itself is not checked).
core::Result<std::wstring> placedFolder(const std::filesystem::path& dir);

// `path` without a separator at its end (what an install folder given as "C:\X\" has).
std::filesystem::path withoutTrailingSeparator(const std::filesystem::path& path);

}  // namespace mossgate::platform::windows
