#include "platform/access_list.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <vector>

#include "core/path_text.h"
#include "platform/windows/in_place.h"
#include "platform/windows/scoped_handle.h"
#include "platform/windows/text.h"

namespace mossgate::platform {

namespace fs = std::filesystem;
using windows::ScopedHandle;

namespace {

core::Result<PSECURITY_DESCRIPTOR> descriptorOf(const fs::path& path, std::string_view sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(windows::widen(sddl).c_str(),
                                                            SDDL_REVISION_1, &descriptor, nullptr)) {
    return core::Error(
        windows::errorText("security descriptor for " + core::pathText(path), GetLastError()));
  }
  return descriptor;
}

core::Error listNotSet(const fs::path& path, DWORD code) {
  return core::Error(windows::errorText("set the access list of " + core::pathText(path), code));
}

// Backup and restore open any object whatever its list says, and restore sets any owner:
// what an object that another account made and closed to administrators needs. Enabled
// while the tree is changed, where the token holds them (administrators and SYSTEM do),
// and put back as they were afterwards.
class PrivilegesForTree {
 public:
  PrivilegesForTree() {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token_.out()))
      return;
    struct {
      DWORD count;
      LUID_AND_ATTRIBUTES privileges[3];
    } wanted{};
    for (const wchar_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME, SE_TAKE_OWNERSHIP_NAME}) {
      LUID luid{};
      if (!LookupPrivilegeValueW(nullptr, name, &luid)) continue;
      wanted.privileges[wanted.count++] = {luid, SE_PRIVILEGE_ENABLED};
    }
    DWORD size = sizeof previous_;
    AdjustTokenPrivileges(token_.get(), FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&wanted),
                          sizeof previous_, reinterpret_cast<TOKEN_PRIVILEGES*>(previous_), &size);
  }
  ~PrivilegesForTree() {
    if (token_) {
      AdjustTokenPrivileges(token_.get(), FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(previous_), 0,
                            nullptr, nullptr);
    }
  }
  PrivilegesForTree(const PrivilegesForTree&) = delete;
  PrivilegesForTree& operator=(const PrivilegesForTree&) = delete;

 private:
  ScopedHandle token_;
  alignas(TOKEN_PRIVILEGES) char previous_[sizeof(DWORD) + 4 * sizeof(LUID_AND_ATTRIBUTES)] = {};
};

// The name the system calls take: with the "\\?\" prefix, so that a tree deeper than
// MAX_PATH (which a user could have made) is walked like any other.
std::wstring longName(const fs::path& path) {
  std::wstring name = path.wstring();
  if (name.rfind(L"\\\\", 0) == 0) {
    return name.rfind(L"\\\\?\\", 0) == 0 ? name : L"\\\\?\\UNC\\" + name.substr(2);
  }
  return L"\\\\?\\" + name;
}

core::Result<std::vector<std::wstring>> namesIn(const fs::path& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  std::wstring pattern = longName(folder / L"*");
  HANDLE find =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    return core::Error(windows::errorText("list " + core::pathText(folder), GetLastError()));
  }
  windows::ScopedFindHandle close(find);
  do {
    std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find, &found));
  DWORD code = GetLastError();
  if (code != ERROR_NO_MORE_FILES)
    return core::Error(windows::errorText("list " + core::pathText(folder), code));
  return names;
}

struct TreeObject {
  fs::path path;             // as shown in errors
  fs::path relative;         // below the top
  std::wstring folderFinal;  // where its folder really is
};

// One object of the tree; a folder's names are added to `pending`. The object's own list
// is set through its handle and without passing anything on (SetKernelObjectSecurity never
// visits children): each object below gets its list the same way when its turn comes,
// after its folder no longer lets other accounts add, rename or replace anything.
core::Status protectObject(const TreeObject& object, const TreeAccess& access,
                           std::vector<TreeObject>& pending) {
  const fs::path& path = object.path;
  const std::wstring name = longName(path);
  ScopedHandle handle(
      CreateFileW(name.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return listNotSet(path, GetLastError());
  if (auto placed = windows::checkInPlace(handle.get(), path, object.folderFinal); !placed.ok())
    return placed;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return listNotSet(path, GetLastError());
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!folder && info.nNumberOfLinks > 1) {
    return core::Error(core::pathText(path) + " has other names (hard links) that may lie outside " +
                       "the folder: refused");
  }
  auto made =
      descriptorOf(path, access(object.relative, folder ? ObjectKind::kFolder : ObjectKind::kFile));
  if (!made.ok()) return made.error();
  windows::ScopedLocalMemory freeDescriptor(*made);
  // The descriptor carries SE_DACL_PROTECTED ("D:P"): nothing from above is merged in.
  if (!SetKernelObjectSecurity(handle.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                               *made)) {
    return listNotSet(path, GetLastError());
  }
  if (!folder) return {};
  auto own = windows::finalPath(handle.get(), path);
  if (!own.ok()) return own.error();
  auto names = namesIn(path);
  if (!names.ok()) return names.error();
  for (const std::wstring& child : *names)
    pending.push_back({path / child, object.relative / child, *own});
  return {};
}

bool below(const fs::path& path, const fs::path& folder) {
  std::wstring inner = path.wstring();
  std::wstring outer = windows::withoutTrailingSeparator(folder).wstring();
  if (outer.empty() || inner.size() <= outer.size() || inner[outer.size()] != L'\\') return false;
  return CompareStringOrdinal(inner.c_str(), static_cast<int>(outer.size()), outer.c_str(),
                              static_cast<int>(outer.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

core::Status makeProtectedDirectory(const fs::path& path, std::string_view sddl) {
  auto descriptor = descriptorOf(path, sddl);
  if (!descriptor.ok()) return descriptor.error();
  windows::ScopedLocalMemory freeDescriptor(*descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, *descriptor, FALSE};
  if (CreateDirectoryW(path.c_str(), &attributes)) return {};
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) return applyAccessList(path, sddl);
  return core::Error(windows::errorText("mkdir " + core::pathText(path), code));
}

// Not SetNamedSecurityInfo: under Wine it merges what the parent passes on into the
// folder's list even for a protected one (ProgramData passes Everyone's read: a state
// directory then reads back as mode 0775, and enroll refuses it). Each object of the tree
// gets the list through its own handle instead, as protectTree gives it; the files take
// the folder's entries without the flags that pass them on.
core::Status applyAccessList(const fs::path& path, std::string_view sddl) {
  const std::string folderList(sddl);
  std::string fileList = folderList;
  for (std::size_t at = 0; (at = fileList.find("(A;OICI;", at)) != std::string::npos;)
    fileList.replace(at, 8, "(A;;");
  return protectTree(path, [folderList, fileList](const fs::path&, ObjectKind kind) {
    return kind == ObjectKind::kFolder ? folderList : fileList;
  });
}

core::Status protectTree(const fs::path& top, const TreeAccess& access) {
  fs::path folder = windows::withoutTrailingSeparator(fs::absolute(top));
  if (!folder.has_relative_path()) {
    return core::Error(core::pathText(folder) + " is a drive's root: its access list is not changed");
  }
  // The top is checked against its parent: a top that is itself a link is refused.
  ScopedHandle parent(CreateFileW(folder.parent_path().c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!parent) return listNotSet(folder, GetLastError());
  auto parentFinal = windows::finalPath(parent.get(), folder.parent_path());
  if (!parentFinal.ok()) return parentFinal.error();
  PrivilegesForTree privileges;
  // Depth first, each folder before what it holds; a list rather than recursion, so that
  // no depth of folders exhausts the stack.
  std::vector<TreeObject> pending = {{folder, fs::path(), *parentFinal}};
  while (!pending.empty()) {
    TreeObject next = std::move(pending.back());
    pending.pop_back();
    if (core::Status st = protectObject(next, access, pending); !st.ok()) return st;
  }
  return {};
}

core::Status protectInstallDirectory(const fs::path& dir, const TreeAccess& access) {
  fs::path folder = windows::withoutTrailingSeparator(fs::absolute(dir));
  for (const KNOWNFOLDERID& known : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86}) {
    PWSTR programFiles = nullptr;
    if (SHGetKnownFolderPath(known, 0, nullptr, &programFiles) == S_OK) {
      bool inside = below(folder, programFiles);
      CoTaskMemFree(programFiles);
      if (inside) return {};
    } else {
      CoTaskMemFree(programFiles);
    }
  }
  return protectTree(folder, access);
}

}  // namespace mossgate::platform
