#include "platform/access_list.h"

#include <array>
#include <cctype>
#include <iterator>

#include "core/path_text.h"
#include "platform/digest.h"

namespace mossgate::platform {

namespace fs = std::filesystem;

std::string serviceSid(std::string_view name) {
  std::string utf16;
  for (char c : name) {
    utf16 += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    utf16 += '\0';
  }
  std::array<std::uint8_t, 20> digest = sha1(utf16);
  std::string sid = "S-1-5-80";
  for (std::size_t word = 0; word < 5; ++word) {
    std::uint32_t value = 0;
    for (std::size_t byte = 0; byte < 4; ++byte) {
      value |= static_cast<std::uint32_t>(digest[word * 4 + byte]) << (8 * byte);
    }
    sid += "-" + std::to_string(value);
  }
  return sid;
}

std::string protectedAccessList(std::string_view ownerSid, std::span<const AccessEntry> entries,
                                ObjectKind kind) {
  const std::string flags = kind == ObjectKind::kFolder ? "OICI" : "";
  std::string sddl = "O:" + std::string(ownerSid) + "D:P";
  for (const AccessEntry& entry : entries) {
    sddl += "(A;" + flags + ";" + std::string(entry.rights) + ";;;" + std::string(entry.sid) + ")";
  }
  return sddl;
}

// The client service's own SID rather than LocalService, which every service running as
// LocalService carries: only this one service may write the state directory.
std::string stateDirectoryAccess(ObjectKind kind) {
  const std::string writer = serviceSid(kStateWriterService);
  const std::array<AccessEntry, 3> entries = {
      {{kSystemSid, kFullControl}, {kAdministratorsSid, kFullControl}, {writer, kModify}}};
  return protectedAccessList(kAdministratorsSid, entries, kind);
}

std::string systemOnlyFileAccess() {
  const std::string reader = serviceSid(kStateWriterService);
  const std::array<AccessEntry, 2> entries = {{{kSystemSid, kFullControl}, {reader, kReadAndDelete}}};
  return protectedAccessList(kSystemSid, entries, ObjectKind::kFile);
}

std::string administratorsOnlyAccess(ObjectKind kind) {
  const std::array<AccessEntry, 2> entries = {
      {{kSystemSid, kFullControl}, {kAdministratorsSid, kFullControl}}};
  return protectedAccessList(kAdministratorsSid, entries, kind);
}

std::string installDirectoryAccess(ObjectKind kind) {
  const std::array<AccessEntry, 3> entries = {
      {{kSystemSid, kFullControl}, {kAdministratorsSid, kFullControl}, {kUsersSid, kReadAndExecute}}};
  return protectedAccessList(kAdministratorsSid, entries, kind);
}

namespace {

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

TreeAccess treeAccess(std::string (*everywhere)(ObjectKind), std::string_view privateFolder) {
  return [everywhere, privateFolder = std::string(privateFolder)](const fs::path& relative,
                                                                  ObjectKind kind) {
    if (!relative.empty() && sameNameIgnoringCase(core::pathText(*relative.begin()), privateFolder)) {
      return administratorsOnlyAccess(kind);
    }
    return everywhere(kind);
  };
}

TreeAccess stateTreeAccess() {
  return [rest = treeAccess(stateDirectoryAccess, kMaintenanceStateFolder)](const fs::path& relative,
                                                                            ObjectKind kind) {
    if (kind == ObjectKind::kFile && std::distance(relative.begin(), relative.end()) == 1) {
      for (std::string_view name : {kPendingEnrollmentFile, kEnrollUndoFile}) {
        if (sameNameIgnoringCase(core::pathText(relative), name)) return systemOnlyFileAccess();
      }
    }
    return rest(relative, kind);
  };
}

TreeAccess installTreeAccess(std::string_view privateFolder) {
  return treeAccess(installDirectoryAccess, privateFolder);
}

}  // namespace mossgate::platform
