#include "platform/windows/kill_on_close_job.h"

#include <windows.h>

#include "platform/windows/text.h"

namespace mossgate::platform::windows {

core::Result<ScopedHandle> makeKillOnCloseJob() {
  ScopedHandle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job ||
      !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return core::Error(errorText("job object", GetLastError()));
  }
  return job;
}

}  // namespace mossgate::platform::windows
