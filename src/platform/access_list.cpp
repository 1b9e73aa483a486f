/*
 * Builds SDDL strings; both presets go through one composer, which inserts the owner, rights and
 * SIDs exactly as given.
 */
#include "platform/access_list.h"

#include <array>

namespace mossgate::platform {

std::string protectedAccessList(std::string_view ownerSid, std::span<const AccessEntry> entries) {
  std::string sddl = "O:" + std::string(ownerSid) + "D:P";
  for (const AccessEntry& entry : entries) {
    // OICI makes files and subfolders inherit the entry; the two empty fields before the SID are
    // the object GUIDs, which these entries do not use.
    sddl += "(A;OICI;" + std::string(entry.rights) + ";;;" + std::string(entry.sid) + ")";
  }
  return sddl;
}

std::string stateDirectoryAccess() {
  const std::array<AccessEntry, 3> entries = {{{kSystemSid, kFullControl},
                                               {kAdministratorsSid, kFullControl},
                                               {kLocalServiceSid, kModify}}};
  return protectedAccessList(kAdministratorsSid, entries);
}

std::string administratorsOnlyAccess() {
  const std::array<AccessEntry, 2> entries = {{{kSystemSid, kFullControl}, {kAdministratorsSid, kFullControl}}};
  return protectedAccessList(kAdministratorsSid, entries);
}

}  // namespace mossgate::platform
