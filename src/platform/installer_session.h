// Code of this program run by the Windows Installer as custom actions (entry points of a
// DLL in the package): the data the package hands a deferred action, and lines for the
// installer's log.
//
//   extern "C" unsigned MossgateInstall(unsigned long handle) {
//     return runInstallerAction(handle, [](const InstallerSession& session) -> core::Status {
//       if (session.actionData().empty()) return core::Error("no data for the action");
//       return {};
//     });
//   }
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace mossgate::platform {

class InstallerSession {
 public:
  virtual ~InstallerSession() = default;
  // What the package set for this deferred action (CustomActionData).
  virtual std::string actionData() const = 0;
  // An immediate action's view of the installer's properties (an empty text when unset).
  virtual std::string property(std::string_view name) const = 0;
  virtual core::Status setProperty(std::string_view name, std::string_view value) const = 0;
  // One line in the installer's log.
  virtual void log(std::string_view line) const = 0;
};

// Runs `action` in the installer session `handle` (an MSIHANDLE) with the program's log
// lines copied into the installer's log. Its error becomes the installer's error message
// (shown, and logged) and fails the installation, which is then rolled back. Returns the
// installer's status code.
unsigned runInstallerAction(unsigned long handle,
                            const std::function<core::Status(const InstallerSession&)>& action);

// Installs the product `productCode` again from the package Windows keeps of it, silently:
// its missing files, registry values and shortcuts back, its custom actions run again.
core::Status reinstallProduct(const std::string& productCode);

}  // namespace mossgate::platform
