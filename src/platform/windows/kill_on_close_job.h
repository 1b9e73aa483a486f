// The job object that ties children to the agent's life: every process in it is killed
// when its last handle closes, also when the agent dies without closing it. Internal to
// src/platform/windows (child starts and captured runs).
//
//   auto job = makeKillOnCloseJob();
//   if (!job.ok()) return job.error();         // "job object: ..."
//   AssignProcessToJobObject(job->get(), GetCurrentProcess());
#pragma once

#include "core/result.h"
#include "platform/windows/scoped_handle.h"

namespace mossgate::platform::windows {

core::Result<ScopedHandle> makeKillOnCloseJob();

}  // namespace mossgate::platform::windows
