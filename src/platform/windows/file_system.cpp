#include "platform/file_system.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>

#include "core/path_text.h"
#include "platform/random.h"
#include "platform/windows/in_place.h"
#include "platform/windows/scoped_handle.h"
#include "platform/windows/text.h"

namespace mossgate::platform {

namespace {

using windows::ScopedHandle;
using windows::ScopedLocalMemory;

const core::Error errExists("file exists");

core::Error osError(const std::string& op, const std::filesystem::path& path, DWORD code) {
  std::string message = windows::errorText(op + " " + core::pathText(path), code);
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
    return core::Error(message, errExists);
  }
  return core::Error(message);
}

class WindowsFile final : public WritableFile {
 public:
  WindowsFile(ScopedHandle handle, std::filesystem::path path)
      : handle_(std::move(handle)), path_(std::move(path)) {}

  core::Status write(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD chunk = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
      DWORD written = 0;
      if (!WriteFile(handle_.get(), bytes.data(), chunk, &written, nullptr)) {
        return osError("write", path_, GetLastError());
      }
      bytes.remove_prefix(written);
    }
    return {};
  }

  core::Status sync() override {
    if (!FlushFileBuffers(handle_.get())) return osError("sync", path_, GetLastError());
    return {};
  }

  core::Status close() override {
    if (!CloseHandle(handle_.release())) return osError("close", path_, GetLastError());
    return {};
  }

 private:
  ScopedHandle handle_;
  std::filesystem::path path_;
};

std::filesystem::path folderOf(const std::filesystem::path& path) {
  return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

}  // namespace

// The file inherits its access rules from its directory; the mode only decides that it is
// not read-only. CREATE_NEW never follows a link at the name (an existing name fails); the
// folder is checked, since a state directory that is a junction would send the file and
// its rename elsewhere.
core::Result<std::unique_ptr<WritableFile>> createExclusive(const std::filesystem::path& path,
                                                            unsigned /*mode*/) {
  if (auto folder = windows::placedFolder(folderOf(path)); !folder.ok()) return folder.error();
  ScopedHandle handle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return osError("open", path, GetLastError());
  return std::unique_ptr<WritableFile>(std::make_unique<WindowsFile>(std::move(handle), path));
}

// An existing file is opened as itself (a link is opened, then refused); a missing one is
// made with CREATE_NEW, which fails rather than follow a link put there meanwhile.
core::Result<AppendFile> openForAppend(const std::filesystem::path& path) {
  auto folder = windows::placedFolder(folderOf(path));
  if (!folder.ok()) return folder.error();
  constexpr DWORD kAccess = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
  constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  ScopedHandle handle(
      CreateFileW(path.c_str(), kAccess, kShare, nullptr, OPEN_EXISTING, kFlags, nullptr));
  if (!handle && GetLastError() == ERROR_FILE_NOT_FOUND) {
    handle.reset(CreateFileW(path.c_str(), kAccess, kShare, nullptr, CREATE_NEW, kFlags, nullptr));
  }
  if (!handle) return osError("open", path, GetLastError());
  if (auto placed = windows::checkInPlace(handle.get(), path, *folder); !placed.ok()) {
    return placed.error();
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return core::Error(core::pathText(path) + " is not a regular file");
  }
  if (info.nNumberOfLinks > 1)
    return core::Error(core::pathText(path) + " has other names (hard links): refused");
  AppendFile opened;
  opened.size = static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  opened.file = std::make_unique<WindowsFile>(std::move(handle), path);
  return opened;
}

bool alreadyExists(const core::Error& err) { return core::isError(err, errExists); }

// Windows refuses to replace a file while another handle has it open (a reader of
// frpc.toml or device.json, say) or while another rename is under way, even when that
// handle allows deletion. Those moments are short: try again for a while before failing.
core::Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  constexpr DWORD kRetryMillis = 10;
  constexpr int kAttempts = 200;  // about two seconds
  DWORD code = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    code = GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) break;
    // A target that is a directory is refused with the same code, and for good.
    DWORD attributes = GetFileAttributesW(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) break;
    Sleep(kRetryMillis);
  }
  return osError("rename", from, code);
}

// The file inherits its directory's access list; its owner does not decide who reads it.
core::Status giveToDirectoryOwner(const std::filesystem::path&) { return {}; }

core::Result<std::string> readRegularFile(const std::filesystem::path& path, std::size_t limit,
                                          FinalLink link) {
  auto tooLarge = [&] {
    return core::Error(core::pathText(path) + " is larger than " + std::to_string(limit) + " bytes");
  };
  auto notRegular = [&] { return core::Error(core::pathText(path) + " is not a regular file"); };
  auto unusable = [&](DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return true;
    return link == FinalLink::kRefuse && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  };
  auto size = [](DWORD high, DWORD low) { return static_cast<std::uintmax_t>(high) << 32 | low; };

  // The attributes of the name itself: a link or junction shows as a reparse point here.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return osError("stat", path, GetLastError());
  }
  if (unusable(data.dwFileAttributes)) return notRegular();
  if (link == FinalLink::kRefuse && size(data.nFileSizeHigh, data.nFileSizeLow) > limit) {
    return tooLarge();
  }

  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (link == FinalLink::kRefuse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, flags, nullptr));
  if (!file) return osError("open", path, GetLastError());
  const HANDLE handle = file.get();
  if (GetFileType(handle) != FILE_TYPE_DISK) return notRegular();
  if (link == FinalLink::kRefuse) {
    // Where the system keeps no reparse data (Wine), a link shows only in where it leads.
    auto folder = windows::placedFolder(folderOf(path));
    if (!folder.ok()) return folder.error();
    if (auto placed = windows::checkInPlace(handle, path, *folder); !placed.ok()) {
      return notRegular();
    }
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return osError("stat", path, GetLastError());
  if (unusable(info.dwFileAttributes)) return notRegular();
  if (size(info.nFileSizeHigh, info.nFileSizeLow) > limit) return tooLarge();

  // Room for the size the file has now and one byte more, to see it grow; it may grow
  // up to one byte past the limit before the read gives up.
  std::string content(static_cast<std::size_t>(size(info.nFileSizeHigh, info.nFileSizeLow)) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == content.size()) {
      if (content.size() > limit) break;
      content.resize(std::min(limit + 1, content.size() * 2));
    }
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(content.size() - got, 1u << 30));
    if (!ReadFile(handle, content.data() + got, want, &n, nullptr)) {
      return osError("read", path, GetLastError());
    }
    if (n == 0) break;
    got += n;
  }
  if (got > limit) return tooLarge();
  content.resize(got);
  return content;
}

namespace {

// Full control for SYSTEM and Administrators, protected from inheriting anything more.
constexpr wchar_t kPrivateDirectoryAccess[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The accounts that may own and change what SYSTEM runs: SYSTEM, Administrators,
// NT SERVICE\TrustedInstaller (it owns what Windows itself installs) and the token user
// of this process, which under an elevated administrator or as SYSTEM owns what it
// creates. Looked up once per check.
class AdministrativeAccounts {
 public:
  AdministrativeAccounts() {
    ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                           installer_.out());
    ScopedHandle token;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) {
      DWORD size = 0;
      haveUser_ = GetTokenInformation(token.get(), TokenUser, user_, sizeof user_, &size) != 0;
    }
  }
  AdministrativeAccounts(const AdministrativeAccounts&) = delete;
  AdministrativeAccounts& operator=(const AdministrativeAccounts&) = delete;

  bool contain(PSID sid) const {
    if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      return true;
    }
    if (installer_ && EqualSid(installer_.get(), sid)) return true;
    return haveUser_ && EqualSid(reinterpret_cast<const TOKEN_USER*>(user_)->User.Sid, sid);
  }

 private:
  ScopedLocalMemory installer_;  // the SID that ConvertStringSidToSidW allocated
  alignas(TOKEN_USER) char user_[256];
  bool haveUser_ = false;
};

constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                      FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC |
                                      WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

// The owner and every allow entry that applies to the object itself.
core::Status checkAccessList(const std::filesystem::path& path, ACCESS_MASK forbidden) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                     nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return osError("read the access list of", path, code);
  windows::ScopedLocalMemory freeDescriptor(descriptor);
  const AdministrativeAccounts administrative;
  if (!administrative.contain(owner)) {
    return core::Error(core::pathText(path) + " belongs to another user");
  }
  if (dacl == nullptr) return core::Error(core::pathText(path) + " may be changed by other users");
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return osError("read the access list of", path, GetLastError());
    auto header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    auto allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (administrative.contain(&allowed->SidStart)) continue;
    if ((allowed->Mask & kChangeRights) != 0) {
      return core::Error(core::pathText(path) + " may be changed by other users");
    }
    if ((allowed->Mask & forbidden & kReadRights) != 0) {
      return core::Error(core::pathText(path) + " may be read by other users");
    }
  }
  return {};
}

}  // namespace

core::Result<std::filesystem::path> createPrivateDirectory(const std::filesystem::path& parent,
                                                           std::string_view prefix) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateDirectoryAccess, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return osError("security descriptor for", parent, GetLastError());
  }
  windows::ScopedLocalMemory freeDescriptor(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto number = randomNumber();
    if (!number.ok()) return number.error();
    std::filesystem::path dir = parent / (std::string(prefix) + std::to_string(*number));
    if (CreateDirectoryW(dir.c_str(), &attributes)) return dir;
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return osError("mkdir", dir, code);
  }
  return core::Error("mkdir " + core::pathText(parent / std::string(prefix)) +
                     "*: every name was taken");
}

core::Status checkProtectedDirectory(const std::filesystem::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return osError("stat", path, GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return core::Error(core::pathText(path) + " is not a directory");
  }
  return checkAccessList(path, kChangeRights);
}

core::Status checkProtectedFile(const std::filesystem::path& path, FileReaders readers) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return osError("stat", path, GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return core::Error(core::pathText(path) + " is not a regular file");
  }
  return checkAccessList(
      path, readers == FileReaders::kAdministratorsOnly ? kChangeRights | kReadRights : kChangeRights);
}

}  // namespace mossgate::platform
