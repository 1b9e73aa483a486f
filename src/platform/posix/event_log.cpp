#include "platform/event_log.h"

namespace mossgate::platform {

// The journal holds the unit's standard error, the failing line included.
void reportServiceEvent(std::string_view, ServiceEvent, std::string_view) {}

bool serviceLinesNeedFiles() { return false; }

}  // namespace mossgate::platform
