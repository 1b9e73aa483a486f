// Services on Linux as systemd units: the unit file a definition becomes, and creating
// and removing it with the places and tools named here, so tests can point them at a
// folder and stand-in tools of their own.
//
//   const ServiceDefinition& definition = given<ServiceDefinition>();
//   SystemdSetup setup;                          // /etc/systemd/system, systemctl, useradd
//   std::string unit = systemdUnit(definition, "/usr/local/bin/mossgate-client");
//   Status st = createSystemdService(definition, "/usr/local/bin/mossgate-client", setup);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/service_install.h"

namespace mossgate::platform {

struct SystemdSetup {
  std::filesystem::path unitDirectory = "/etc/systemd/system";
  // Where a package puts the units it ships. A shipped unit with exactly the text that
  // would be written is enabled and started instead of being copied into unitDirectory
  // (a copy there would hide the package's later versions of it).
  std::filesystem::path packagedUnitDirectory = "/usr/lib/systemd/system";
  std::filesystem::path systemctl = "/usr/bin/systemctl";
  std::filesystem::path useradd = "/usr/sbin/useradd";
  std::filesystem::path userdel = "/usr/sbin/userdel";
  bool requireRoot = true;
};

// One argument of a unit's command line: bare when it holds only plain characters, else
// in double quotes with backslash and double quote escaped and control characters as
// \xhh; "%" is written "%%" and "$" "$$", so that systemd expands neither specifiers nor
// variables in it.
std::string systemdWord(std::string_view word);
// The command's executable: quoted like an argument, except that systemd expands no
// variables there, so "$" stands as it is. systemd refuses an executable whose path holds
// a double quote, a backslash or a control character: such a path is an error.
core::Result<std::string> systemdExecutable(const std::filesystem::path& executable);

// The unit file: Type=notify, restarted 5 s after a failure (without limit), the
// executable and the arguments as ExecStart, run as `definition.unixUser` (root when
// empty), started at boot.
std::string systemdUnit(const ServiceDefinition& definition, const std::filesystem::path& executable);

// Installing writes the unit into unitDirectory (or takes the package's identical one),
// enables and starts it; an installed unit (a file in unitDirectory, or the package's one
// enabled) is refused. Removing stops and disables it, and deletes the file written.
core::Status createSystemdService(const ServiceDefinition& definition,
                                  const std::filesystem::path& executable, const SystemdSetup& setup);
core::Status removeSystemdService(const std::string& name, const SystemdSetup& setup);

}  // namespace mossgate::platform
