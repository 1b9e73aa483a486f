// Installing and removing services with the Windows service control manager.
#include "platform/service_install.h"

#include <windows.h>

#include <memory>

#include "core/log.h"
#include "core/path_text.h"
#include "platform/command_line.h"
#include "platform/windows/scoped_handle.h"
#include "platform/windows/text.h"

namespace mossgate::platform {

namespace {

using windows::errorText;
using windows::ScopedServiceHandle;
using windows::widen;

// Milliseconds here but seconds below: a restart comes 5 s after a failure, and an hour without
// failures sets the failure count back to zero.
constexpr DWORD kRestartDelayMillis = 5000;
constexpr DWORD kResetPeriodSeconds = 3600;
// 120 polls of 250 ms give a service about 30 seconds to stop.
constexpr int kStopPolls = 120;
constexpr DWORD kStopPollMillis = 250;

// Reads the thread's last error, so it has to follow the failing call before another API call can
// overwrite the code.
core::Error lastError(const std::string& what) { return core::Error(errorText(what, GetLastError())); }

// A failed step after creation deletes the half-made service; the step's error is returned.
core::Status deleteAfter(SC_HANDLE service, core::Error error) {
  // The caller built `error` before this call, so the outcome of the deletion cannot replace the
  // code being reported.
  DeleteService(service);
  return error;
}

}  // namespace

core::Status createService(const ServiceDefinition& definition,
                           const std::filesystem::path& executable) {
  ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return lastError("OpenSCManager");
  std::wstring name = widen(definition.name);
  std::wstring display = widen(definition.displayName);
  std::wstring command = widen(windowsCommandLine(core::pathText(executable), definition.arguments));
  std::wstring account = widen(definition.windowsAccount);
  ScopedServiceHandle service(CreateServiceW(
      manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
      definition.onDemand ? SERVICE_DEMAND_START : SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
      command.c_str(), nullptr, nullptr, nullptr, account.c_str(), nullptr));
  if (!service) return lastError("CreateService " + definition.name);

  std::wstring description = widen(definition.description);
  SERVICE_DESCRIPTIONW describe{description.data()};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &describe)) {
    return deleteAfter(service.get(), lastError("set the description of " + definition.name));
  }

  if (definition.ownSid) {
    SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
    if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_SERVICE_SID_INFO, &sid)) {
      DWORD code = GetLastError();
      // Every Windows since Vista has service SIDs; a service manager without them (Wine's)
      // enforces no access lists either.
      if (code != ERROR_INVALID_LEVEL) {
        return deleteAfter(service.get(), core::Error(errorText(
                                              "set the service SID type of " + definition.name, code)));
      }
      core::logLine("this service manager has no service SIDs: " + definition.name +
                    " runs without its own");
    }
  }

  SC_ACTION restart{SC_ACTION_RESTART, kRestartDelayMillis};
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.dwResetPeriod = kResetPeriodSeconds;
  actions.cActions = 1;
  actions.lpsaActions = &restart;
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) {
    return deleteAfter(service.get(), lastError("set the failure actions of " + definition.name));
  }

  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    DWORD code = GetLastError();
    // A service manager without this level (Wine's) still restarts after a crash; every
    // Windows since Vista has it, so anything else is a real failure.
    if (code != ERROR_INVALID_LEVEL) {
      return deleteAfter(
          service.get(),
          core::Error(errorText("set the failure actions flag of " + definition.name, code)));
    }
    core::logLine("this service manager has no failure actions flag: " + definition.name +
                  " is restarted after a crash only");
  }

  if (definition.onDemand) return {};
  if (!StartServiceW(service.get(), 0, nullptr)) {
    return deleteAfter(service.get(), lastError("StartService " + definition.name));
  }
  return {};
}

core::Status removeService(const std::string& name) {
  ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return lastError("OpenSCManager");
  std::wstring wide = widen(name);
  ScopedServiceHandle service(OpenServiceW(manager.get(), wide.c_str(), SERVICE_ALL_ACCESS));
  if (!service) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return {};
    return lastError("OpenService " + name);
  }
  auto query = [&](SERVICE_STATUS_PROCESS& status) {
    DWORD needed = 0;
    return QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                sizeof status, &needed) != 0;
  };
  SERVICE_STATUS_PROCESS status{};
  if (!query(status)) return lastError("QueryServiceStatusEx " + name);
  if (status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING) {
    SERVICE_STATUS ignored{};
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored) &&
        GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
      return lastError("stop " + name);
    }
  }
  for (int poll = 0; poll < kStopPolls; ++poll) {
    if (!query(status)) return lastError("QueryServiceStatusEx " + name);
    if (status.dwCurrentState == SERVICE_STOPPED) {
      if (!DeleteService(service.get())) return lastError("DeleteService " + name);
      return {};
    }
    Sleep(kStopPollMillis);
  }
  return core::Error(kServiceDidNotStop);
}

}  // namespace mossgate::platform
