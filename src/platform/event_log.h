// The system's own record of what a service administrator must see: a start that failed
// and the stop that follows it. Windows: the Application event log under the source
// kEventSource, whose texts are the program's message table (events.mc) and which the
// installation registers. Linux: nothing, the journal keeps every line of a unit already.
//
//   #include "core/error.h"
//   core::Error err("exit status 1");
//   reportServiceEvent("MossgateClient", ServiceEvent::kStartFailed, err.message());
#pragma once

#include <cstdint>
#include <string_view>

namespace mossgate::platform {

inline constexpr std::string_view kEventSource = "Mossgate Client";

// The event identifiers of the message table; each text names the service (%1).
enum class ServiceEvent : std::uint32_t {
  kStartFailed = 1,          // %2: the error line
  kStoppedAfterFailure = 2,  // the service manager's failure actions start it again
  // The one-time code and the management server; %2 is the log line.
  kEnrollmentWaits = 3,    // the server could not be reached: tried again later (warning)
  kEnrolled = 4,           // enrolled with the code that waited (information)
  kEnrollmentRefused = 5,  // the server refused the code (error)
};

// Written as an error (a failed start, a refused code), a warning or, for kEnrolled, as
// information; a failure to write is ignored.
void reportServiceEvent(std::string_view service, ServiceEvent event, std::string_view text);

// Whether a service's log lines need a file of their own: on Windows nothing reads a
// service's standard error; on Linux the journal keeps them.
bool serviceLinesNeedFiles();

}  // namespace mossgate::platform
