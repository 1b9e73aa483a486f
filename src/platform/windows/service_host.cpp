// The service host on Windows: the service control manager's dispatcher, control handler
// and status reports.
#include "platform/service_host.h"

#include <windows.h>

#include "platform/windows/text.h"

namespace mossgate::platform {

namespace {

using windows::errorText;
using windows::widen;

// One service per process: the dispatcher's callbacks find it here.
struct Hosted {
  // Both the dispatch table and the handler registration point into this text, so it must stay
  // unchanged while the dispatcher runs.
  std::wstring name;
  const ServiceHooks* hooks = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  // Carries a failed registration out of serviceMain, which can return nothing; hostService reads
  // 0 as registered.
  DWORD registerError = 0;
  ServiceExit exit;
};
Hosted* gHosted = nullptr;

void report(SERVICE_STATUS_HANDLE handle, DWORD state, DWORD accepted, DWORD waitHint,
            DWORD win32Exit = NO_ERROR, DWORD specificExit = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  status.dwWin32ExitCode = win32Exit;
  status.dwServiceSpecificExitCode = specificExit;
  status.dwWaitHint = waitHint;
  SetServiceStatus(handle, &status);
}

// Answers NO_ERROR for every control, whatever the hook does with it.
DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID) {
  gHosted->hooks->onControl(control);
  return NO_ERROR;
}

// The dispatcher runs this on a thread of its own while hostService blocks, which is why results
// travel through gHosted.
void WINAPI serviceMain(DWORD, LPWSTR*) {
  Hosted& hosted = *gHosted;
  hosted.handle = RegisterServiceCtrlHandlerExW(hosted.name.c_str(), onControl, nullptr);
  if (hosted.handle == nullptr) {
    hosted.registerError = GetLastError();
    return;
  }
  // The handler is registered first because each report needs its handle.
  hosted.exit = hosted.hooks->execute([&hosted](const ServiceStatus& status) {
    report(hosted.handle, status.state, status.controlsAccepted, status.waitHintMillis);
  });
  // A service's own code 3 is reported as ERROR_SERVICE_SPECIFIC_ERROR with 3 beside it; otherwise
  // 3 itself is the Win32 exit code. This report comes last: once the service is stopped the
  // dispatcher may return, and `hosted` lives on hostService's stack.
  if (hosted.exit.serviceSpecific) {
    report(hosted.handle, SERVICE_STOPPED, 0, 0, ERROR_SERVICE_SPECIFIC_ERROR, hosted.exit.code);
  } else {
    report(hosted.handle, SERVICE_STOPPED, 0, 0, hosted.exit.code);
  }
}

}  // namespace

// Blocks until the service has stopped, so `hooks` has to live that long.
core::Result<ServiceExit> hostService(const std::string& name, const ServiceHooks& hooks) {
  Hosted hosted;
  hosted.name = widen(name);
  hosted.hooks = &hooks;
  gHosted = &hosted;
  SERVICE_TABLE_ENTRYW table[] = {{hosted.name.data(), serviceMain}, {nullptr, nullptr}};
  BOOL dispatched = StartServiceCtrlDispatcherW(table);
  DWORD code = GetLastError();
  gHosted = nullptr;
  if (!dispatched) return core::Error(errorText("StartServiceCtrlDispatcher", code));
  if (hosted.registerError != 0) {
    return core::Error(errorText("RegisterServiceCtrlHandlerEx", hosted.registerError));
  }
  return hosted.exit;
}

}  // namespace mossgate::platform
