#include "platform/windows/in_place.h"

#include "core/path_text.h"
#include "platform/windows/scoped_handle.h"
#include "platform/windows/text.h"

namespace mossgate::platform::windows {

namespace fs = std::filesystem;

core::Error linkRefused(const fs::path& path) {
  return core::Error(core::pathText(path) + " is a link or junction (a reparse point): refused");
}

core::Result<std::wstring> finalPath(HANDLE handle, const fs::path& shown) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return core::Error(errorText("resolve " + core::pathText(shown), GetLastError()));
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length + 1);
  }
}

fs::path withoutTrailingSeparator(const fs::path& path) {
  if (!path.has_filename() && !path.relative_path().empty()) return path.parent_path();
  return path;
}

core::Status checkInPlace(HANDLE handle, const fs::path& path, const std::wstring& folderFinal) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    return core::Error(errorText("stat " + core::pathText(path), GetLastError()));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return linkRefused(path);
  auto resolved = finalPath(handle, path);
  if (!resolved.ok()) return resolved.error();
  std::size_t end = resolved->find_last_of(L'\\');
  std::wstring folder = folderFinal;
  while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  if (end == std::wstring::npos || end != folder.size() ||
      CompareStringOrdinal(resolved->c_str(), static_cast<int>(end), folder.c_str(),
                           static_cast<int>(folder.size()), TRUE) != CSTR_EQUAL) {
    return linkRefused(path);
  }
  return {};
}

namespace {

core::Result<ScopedHandle> openItself(const fs::path& path) {
  ScopedHandle handle(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return core::Error(errorText("open " + core::pathText(path), GetLastError()));
  return handle;
}

}  // namespace

core::Result<std::wstring> placedFolder(const fs::path& dir) {
  fs::path folder = withoutTrailingSeparator(fs::absolute(dir));
  auto handle = openItself(folder);
  if (!handle.ok()) return handle.error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle->get(), &info)) {
    return core::Error(errorText("stat " + core::pathText(folder), GetLastError()));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return linkRefused(folder);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return core::Error(core::pathText(folder) + " is not a directory");
  }
  auto own = finalPath(handle->get(), folder);
  if (!own.ok()) return own.error();
  if (folder.has_relative_path() && folder.parent_path() != folder) {
    auto parent = openItself(folder.parent_path());
    if (!parent.ok()) return parent.error();
    auto parentFinal = finalPath(parent->get(), folder.parent_path());
    if (!parentFinal.ok()) return parentFinal.error();
    if (auto st = checkInPlace(handle->get(), folder, *parentFinal); !st.ok()) return st.error();
  }
  return own;
}

}  // namespace mossgate::platform::windows
