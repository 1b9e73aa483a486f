// The decision behind checkTrustedPath on Windows, over what one entry's security
// descriptor says (its owner and the entries of its access list, SIDs as text), kept
// apart from the calls that read it from a file so that composed lists can be tested.
//
//   void* descriptor = given<void*>();   // a security descriptor, e.g. from GetSecurityInfo
//   EntrySecurity read = readSecurity(descriptor);
//   core::Status st = judgeEntry(read, EntryPlace::kLast, "S-1-5-21-1-2-3-1001");
//   // "changeable by S-1-5-32-545 (access 0x1f01ff)"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace mossgate::platform::windows {

inline constexpr std::string_view kTrustedInstallerSid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr std::string_view kCreatorOwnerSid = "S-1-3-0";

// One ACE: its type and flags (ACE_HEADER), its access mask and its SID ("" when the
// type carries none that is read here).
struct AccessRule {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t mask;
  std::string sid;
};

// A descriptor's owner and access list; `hasList` false for a NULL list, which grants
// everyone everything.
struct EntrySecurity {
  std::string owner;
  bool hasList = false;
  std::vector<AccessRule> rules;
};

// From a self-relative or absolute SECURITY_DESCRIPTOR that holds the owner and the list.
EntrySecurity readSecurity(void* descriptor);

// The entry that is checked itself, or a folder above it on the way to the root.
enum class EntryPlace { kLast, kOnTheWay };

// SYSTEM, Administrators and TrustedInstaller, and `ownUser` when not empty (the account
// this program runs as).
bool trustedOwner(std::string_view sid, std::string_view ownUser);

// The error says why, without the path, which the caller adds.
core::Status judgeEntry(const EntrySecurity& entry, EntryPlace place, std::string_view ownUser);

}  // namespace mossgate::platform::windows
