#include "platform/event_log.h"

#include <windows.h>

#include <string>

#include "platform/windows/text.h"

namespace mossgate::platform {

void reportServiceEvent(std::string_view service, ServiceEvent event, std::string_view text) {
  HANDLE source = RegisterEventSourceW(nullptr, windows::widen(kEventSource).c_str());
  if (source == nullptr) return;
  std::wstring name = windows::widen(service);
  std::wstring line = windows::widen(text);
  LPCWSTR strings[] = {name.c_str(), line.c_str()};
  WORD type = EVENTLOG_WARNING_TYPE;
  if (event == ServiceEvent::kStartFailed || event == ServiceEvent::kEnrollmentRefused)
    type = EVENTLOG_ERROR_TYPE;
  if (event == ServiceEvent::kEnrolled) type = EVENTLOG_INFORMATION_TYPE;
  ReportEventW(source, type, 0, static_cast<DWORD>(event), nullptr, 2, 0, strings, nullptr);
  DeregisterEventSource(source);
}

bool serviceLinesNeedFiles() { return true; }

}  // namespace mossgate::platform
