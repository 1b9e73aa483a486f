// Registering the program as a service of the system's service manager, and removing it:
// the Windows service control manager, or a systemd unit on Linux.
//
//   std::string dir = "C:\\ProgramData\\Mossgate";
//   ServiceDefinition client{"MossgateClient", "Mossgate Client", "Managed FRP tunnel client",
//                            "NT AUTHORITY\\LocalService", "mossgate", {"service", "-data", dir},
//                            dir};
//   Status st = createService(client, "C:\\Program Files\\Mossgate\\mossgate-client.exe");
//   // registered, configured, started
//   Status gone = removeService("MossgateClient");        // stopped (about 30 s at most), removed
//
// A failed creation leaves nothing behind; a service of that name that already exists is
// refused and left as it was. Removing a service that is not installed succeeds.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace mossgate::platform {

inline constexpr const char* kServiceDidNotStop = "Windows service did not stop in time";

struct ServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;
  std::string windowsAccount;          // e.g. "NT AUTHORITY\\LocalService", "LocalSystem"
  std::string unixUser;                // the account of the systemd unit; empty: root
  std::vector<std::string> arguments;  // after the executable's path
  // Linux: the folder the account must be able to write (the data directory); it is
  // handed to the account when the unit is created.
  std::filesystem::path writableDirectory;
  // Registered to be started by hand (Windows: demand start; Linux: the unit not enabled)
  // and not started now: for a device that is not enrolled yet, whose service would only
  // fail and be restarted again and again.
  bool onDemand = false;
  // Windows: the service runs with a SID of its own ("NT SERVICE\<name>",
  // SERVICE_SID_TYPE_UNRESTRICTED), which access lists can grant instead of its account,
  // which other services share. Linux: nothing (the unit's user is its own).
  bool ownSid = false;
};

core::Status createService(const ServiceDefinition& definition, const std::filesystem::path& executable);

core::Status removeService(const std::string& name);

}  // namespace mossgate::platform
