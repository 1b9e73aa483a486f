#include "client/agent/agent_log.h"

#include <algorithm>

#include "client/tunnel/mapping_status.h"
#include "core/log.h"
#include "core/quote.h"

namespace mossgate::client {

namespace {

void say(std::string_view head, std::string_view rest = {}) {
  std::string line(head);
  line += rest;
  core::logLine(line);
}

}  // namespace

void logServerConnected() { say(kServerConnectedLog); }
// The poll's error names the request and the failure, never the device's token, which
// travels in a header.
void logServerLost(const core::Error& cause) { say(kServerLostLog, cause.message()); }
void logServerBack() { say(kServerBackLog); }
void logDeviceDisabled() { say(kDeviceDisabledLog); }
void logDeviceEnabled() { say(kDeviceEnabledLog); }

void logRevisionApplied(const core::Snapshot& snapshot) {
  auto published = std::count_if(snapshot.mappings.begin(), snapshot.mappings.end(),
                                 [](const core::Mapping& m) { return m.enabled; });
  say(kRevisionAppliedLog,
      std::to_string(snapshot.revision) + " applied, mappings published: " + std::to_string(published));
}

void logChildChange(ChildChange change, long pid, bool restarting) {
  switch (change) {
    case ChildChange::kStarted:
      say(restarting ? kFrpcRestartedLog : kFrpcStartedLog, std::to_string(pid));
      break;
    case ChildChange::kReloaded: say(kFrpcReloadedLog, std::to_string(pid)); break;
    case ChildChange::kReplacing: logFrpcStopped(pid, kStopReplacing); break;
  }
}

void logFrpcStopped(long pid, std::string_view why) {
  say(kFrpcStoppedLog, std::to_string(pid) + ": " + std::string(why));
}

void MappingNotes::note(const std::vector<core::Mapping>& mappings,
                        const std::vector<core::MappingResult>& results) {
  std::unordered_map<std::string, std::string> said;
  for (std::size_t i = 0; i < mappings.size() && i < results.size(); ++i) {
    const core::MappingResult& result = results[i];
    auto before = said_.find(result.id);
    std::string word;
    if (result.status == kStatusReady || result.status == kStatusError ||
        result.status == kStatusTargetDown) {
      word = result.status + "\n" + result.message;
    } else if (result.status == kStatusPending && before != said_.end()) {
      word = before->second;
    }
    if (word.empty()) continue;
    if (before == said_.end() || before->second != word) {
      std::string line = core::quoteText(mappings[i].name) + " (" + result.id + ")";
      if (result.status == kStatusReady) {
        line += " ready";
      } else {
        line += " failing: " + result.message;
      }
      say(kMappingLog, line);
    }
    said.emplace(result.id, std::move(word));
  }
  said_ = std::move(said);
}

}  // namespace mossgate::client
