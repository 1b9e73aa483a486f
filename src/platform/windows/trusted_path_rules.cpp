#include "platform/windows/trusted_path_rules.h"

#include <windows.h>

#include <sddl.h>

#include <cstdio>

#include "platform/access_list.h"
#include "platform/windows/text.h"

namespace mossgate::platform::windows {

namespace {

// Rights that let their holder change the entry, its list or owner, or what a folder
// holds: writing or appending data (adding a file or a folder, for a folder), extended
// attributes and attributes, deleting it or a child, and the generic forms of these.
constexpr std::uint32_t kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                        FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC |
                                        WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
// On a folder on the way, adding a file or a folder is harmless: the entry below is
// checked to be trusted, and without FILE_DELETE_CHILD here or DELETE on it nobody else
// can rename or remove it. This is how C:\ lets Authenticated Users make folders.
constexpr std::uint32_t kAddEntryRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;

bool allowType(std::uint8_t type) {
  switch (type) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_COMPOUND_ACE_TYPE: return true;
    default: return false;  // deny entries only take rights away; audit entries grant none
  }
}

std::string hex(std::uint32_t mask) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(mask));
  return text;
}

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

std::vector<AccessRule> rulesOf(PACL dacl) {
  std::vector<AccessRule> rules;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      // Unreadable: counted as an entry that grants everything to no one known.
      rules.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, ""});
      continue;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Every type keeps its mask right after the header.
    AccessRule rule{header->AceType, header->AceFlags, static_cast<const ACCESS_ALLOWED_ACE*>(ace)->Mask,
                    ""};
    switch (header->AceType) {
      // These share the layout of ACCESS_ALLOWED_ACE: the mask, then the SID.
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        rule.sid = sidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
        break;
      default:
        // Object and compound entries are not used on files; their SID is not read, so
        // that a grant in one counts as another account's.
        break;
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace

EntrySecurity readSecurity(void* descriptor) {
  EntrySecurity read;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) read.owner = sidText(owner);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    // Unreadable: as a list that lets no one but an unknown account change it.
    read.hasList = true;
    read.rules.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, ""});
    return read;
  }
  read.hasList = present && dacl != nullptr;
  if (read.hasList) read.rules = rulesOf(dacl);
  return read;
}

bool trustedOwner(std::string_view sid, std::string_view ownUser) {
  return sid == kSystemSid || sid == kAdministratorsSid || sid == kTrustedInstallerSid ||
         (!ownUser.empty() && sid == ownUser);
}

core::Status judgeEntry(const EntrySecurity& entry, EntryPlace place, std::string_view ownUser) {
  if (!trustedOwner(entry.owner, ownUser)) {
    std::string owner = entry.owner.empty() ? "no one known" : entry.owner;
    return core::Error("owned by " + owner + ", not by SYSTEM, Administrators or TrustedInstaller");
  }
  if (!entry.hasList) return core::Error("without an access list: everyone may change it");
  for (const AccessRule& rule : entry.rules) {
    if (!allowType(rule.type)) continue;
    const bool inheritOnly = (rule.flags & INHERIT_ONLY_ACE) != 0;
    // CREATOR OWNER, passed on only: whoever creates an entry inside gets the rights, and
    // only a trusted account can create one here.
    if (inheritOnly && rule.sid == kCreatorOwnerSid) continue;
    // Passed on only, to entries made inside later: it does not apply to this one, and
    // what is checked below it is checked with what it inherited. The checked entry
    // itself must not pass such rights on either.
    if (inheritOnly && place == EntryPlace::kOnTheWay) continue;
    if (!rule.sid.empty() && trustedOwner(rule.sid, ownUser)) continue;
    std::uint32_t rights = rule.mask & kChangeRights;
    if (place == EntryPlace::kOnTheWay) rights &= ~kAddEntryRights;
    if (rights != 0) {
      std::string who =
          rule.sid.empty() ? "an access entry of type " + std::to_string(rule.type) : rule.sid;
      return core::Error("changeable by " + who + " (access " + hex(rule.mask) + ")");
    }
  }
  return {};
}

}  // namespace mossgate::platform::windows
