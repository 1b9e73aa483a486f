// The agent's account of what changes, for the administrator reading the service's log:
// one line per change, never one per pass. Each line begins with words of its own, apart
// from the lines of the loops' and the supervisor's failures (kApplyFailedLog,
// kRecoveryFailedLog, kProcessExitedLog), so a filter on those still finds only them.
//
//   logRevisionApplied(given<core::Snapshot>());   // "Configuration revision 5 applied, ..."
//   logFrpcStopped(given<Tunnel>().pid(), kStopDisabled);   // before stopping it
//   MappingNotes notes;   // a line per mapping that turned ready or failing
//   notes.note(given<std::vector<core::Mapping>>(), given<std::vector<core::MappingResult>>());
//
// No line carries a token, a password or a key: only revisions, counts, process IDs,
// mapping names and IDs, and error texts that hold none of them.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/tunnel/tunnel.h"
#include "core/error.h"
#include "core/records.h"

namespace mossgate::client {

inline constexpr std::string_view kServerConnectedLog = "Management server connected";
inline constexpr std::string_view kServerLostLog = "Management server connection lost: ";
inline constexpr std::string_view kServerBackLog = "Management server connection restored";
inline constexpr std::string_view kDeviceDisabledLog = "Device disabled by the management server";
inline constexpr std::string_view kDeviceEnabledLog = "Device enabled again by the management server";
inline constexpr std::string_view kRevisionAppliedLog = "Configuration revision ";
inline constexpr std::string_view kFrpcStartedLog = "frpc started, pid ";
inline constexpr std::string_view kFrpcReloadedLog = "frpc reloaded the configuration, pid ";
inline constexpr std::string_view kFrpcRestartedLog = "frpc restarted after it ended, pid ";
inline constexpr std::string_view kFrpcStoppedLog = "frpc stopped by the agent, pid ";
inline constexpr std::string_view kMappingLog = "Mapping ";

// Why the agent stops frpc, as its stop line words it.
inline constexpr std::string_view kStopDisabled = "device disabled";
inline constexpr std::string_view kStopShutdown = "the agent is stopping";
inline constexpr std::string_view kStopReplacing = "new tunnel server or login settings";

void logServerConnected();
void logServerLost(const core::Error& cause);
void logServerBack();
void logDeviceDisabled();
void logDeviceEnabled();
// "Configuration revision R applied, mappings published: N" (N: the enabled ones).
void logRevisionApplied(const core::Snapshot& snapshot);
// A ChildChange of the supervisor; `restarting` words a start as the restart after an
// unexpected end.
void logChildChange(ChildChange change, long pid, bool restarting);
void logFrpcStopped(long pid, std::string_view why);

// What was last said of each mapping, so a mapping's line comes when its state turns,
// not on every pass. Ready and failing (frpc's error, an unreachable target) are told
// with their message; "pending" is passing (frpc just started, reloading, or not yet
// logged in) and leaves the last word standing, so a restart that comes back ready says
// nothing more; a switched-off or removed mapping is forgotten, so it is told again once
// it returns.
class MappingNotes {
 public:
  // `results` are readResults' for `mappings`: same length, same order.
  void note(const std::vector<core::Mapping>& mappings, const std::vector<core::MappingResult>& results);
  // No configuration any more: every mapping is forgotten.
  void clear() { said_.clear(); }

 private:
  std::unordered_map<std::string, std::string> said_;  // mapping ID -> status and message
};

}  // namespace mossgate::client
