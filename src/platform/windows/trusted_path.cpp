#include "platform/trusted_path.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <vector>

#include "core/path_text.h"
#include "platform/windows/scoped_handle.h"
#include "platform/windows/text.h"
#include "platform/windows/trusted_path_rules.h"

namespace mossgate::platform {

namespace {

namespace fs = std::filesystem;
using windows::EntryPlace;
using windows::ScopedHandle;

// Links followed before the walk gives up, as the system does for a path.
constexpr int kLinkLimit = 31;

// The SID of the account this process runs as: SYSTEM for the services.
std::string ownUserSid() {
  ScopedHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return "";
  alignas(TOKEN_USER) char buffer[256];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)) return "";
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer)->User.Sid, &text)) return "";
  std::string out = windows::narrow(text);
  LocalFree(text);
  return out;
}

fs::path withoutLongPrefix(std::wstring text) {
  if (text.rfind(L"\\\\?\\UNC\\", 0) == 0) return fs::path(L"\\\\" + text.substr(8));
  if (text.rfind(L"\\\\?\\", 0) == 0) return fs::path(text.substr(4));
  return fs::path(text);
}

class TrustWalk {
 public:
  explicit TrustWalk(const fs::path& path) : path_(path), ownUser_(ownUserSid()) {}

  core::Status run() {
    std::error_code ec;
    fs::path absolute = fs::absolute(path_, ec);
    if (ec) return core::Error(core::pathText(path_) + std::string(kNotTrustedText) + ec.message());
    return walk(absolute.lexically_normal(), EntryPlace::kLast);
  }

 private:
  // Checks `absolute`, which holds no "." or "..", from its root down; its last entry is
  // judged at `lastPlace`.
  core::Status walk(const fs::path& absolute, EntryPlace lastPlace) {
    const fs::path relative = absolute.relative_path();
    std::vector<fs::path> names(relative.begin(), relative.end());
    while (!names.empty() && names.back().empty()) names.pop_back();  // a trailing separator
    fs::path current = absolute.root_path();
    if (core::Status st = check(current, names.empty() ? lastPlace : EntryPlace::kOnTheWay, nullptr);
        !st.ok()) {
      return st;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      fs::path entry = current / names[i];
      EntryPlace place = i + 1 == names.size() ? lastPlace : EntryPlace::kOnTheWay;
      std::optional<fs::path> target;
      if (core::Status st = check(entry, place, &target); !st.ok()) return st;
      if (!target) {
        current = entry;
        continue;
      }
      // A symbolic link, a junction or another reparse point: the link itself passed;
      // what it leads to is checked from its own root. Its resolved name holds no
      // further link.
      if (++links_ > kLinkLimit) return refuse(entry, "reached through too many links");
      if (core::Status st = walk(*target, place); !st.ok()) return st;
      current = *target;
    }
    return {};
  }

  // The entry itself, not what a reparse point there leads to; `target` receives that.
  core::Status check(const fs::path& entry, EntryPlace place, std::optional<fs::path>* target) {
    ScopedHandle handle(CreateFileW(entry.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) return unreadable(entry, "open", GetLastError());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD code = GetSecurityInfo(handle.get(), SE_FILE_OBJECT,
                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                 nullptr, nullptr, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) return unreadable(entry, "GetSecurityInfo", code);
    windows::ScopedLocalMemory freeDescriptor(descriptor);
    core::Status judged = windows::judgeEntry(windows::readSecurity(descriptor), place, ownUser_);
    if (!judged.ok()) return refuse(entry, judged.error().message());

    if (target == nullptr) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info))
      return unreadable(entry, "stat", GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return {};
    ScopedHandle followed(CreateFileW(entry.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!followed) return unreadable(entry, "open what it leads to", GetLastError());
    std::wstring resolved(MAX_PATH, L'\0');
    DWORD length =
        GetFinalPathNameByHandleW(followed.get(), resolved.data(), static_cast<DWORD>(resolved.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length >= resolved.size()) {
      resolved.resize(length + 1);
      length =
          GetFinalPathNameByHandleW(followed.get(), resolved.data(), static_cast<DWORD>(resolved.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    if (length == 0 || length >= resolved.size()) return unreadable(entry, "resolve", GetLastError());
    resolved.resize(length);
    *target = withoutLongPrefix(resolved);
    return {};
  }

  core::Status refuse(const fs::path& entry, const std::string& why) const {
    return core::Error(core::pathText(path_) + std::string(kNotTrustedText) + core::pathText(entry) +
                       " is " + why);
  }
  core::Status unreadable(const fs::path& entry, const std::string& what, DWORD code) const {
    return core::Error(core::pathText(path_) + std::string(kNotTrustedText) + core::pathText(entry) +
                       ": " + windows::errorText(what, code));
  }

  fs::path path_;
  std::string ownUser_;
  int links_ = 0;
};

}  // namespace

core::Status checkTrustedPath(const fs::path& path) { return TrustWalk(path).run(); }

}  // namespace mossgate::platform
