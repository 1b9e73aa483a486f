// The agent: the configuration sync loop and the status report loop over one shared
// record, and the dashboard document they publish.
//
//   auto& creds = given<core::Credentials>();
//   auto& options = given<Options>();
//   Context loopCtx = Context::background().withCancel();
//   Agent agent(given<boost::asio::io_context>(), newAPI(creds, options), options, creds);
//   agent.publish(initialView());
//   std::thread sync([&] { agent.sync(loopCtx); });
//   agent.report(loopCtx);   // returns once loopCtx ends
//   sync.join();
//   agent.stopTunnel();
//
// One mutex guards the tunnel, the applied configuration and the state texts; it is held
// for copies and tunnel operations only, never across a request to the server. The view
// is published through an atomic pointer, so readers never wait for the mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "client/agent/agent_log.h"
#include "client/api/client_api.h"
#include "client/local_view.h"
#include "client/options.h"
#include "client/tunnel/tunnel.h"
#include "core/context.h"
#include "core/records.h"

namespace mossgate::client {

inline constexpr auto kSyncRetryPause = std::chrono::seconds(3);
// Configuration polls start at most this often, whatever the server answers at once.
inline constexpr auto kMinPollInterval = std::chrono::seconds(1);
inline constexpr auto kReportPause = std::chrono::milliseconds(1500);
inline constexpr std::string_view kApplyFailedLog = "FRP configuration update: ";
inline constexpr std::string_view kRecoveryFailedLog = "FRP recovery: ";

// The view published before the first report: connecting, no configuration, no rows.
std::shared_ptr<const LocalView> initialView();

class Agent {
 public:
  // `loop` carries the status collection and the watch on frpc's end.
  Agent(boost::asio::io_context& loop, ClientAPI api, const Options& options,
        const core::Credentials& creds);

  // Long-polls for newer configurations and applies them, until `ctx` ends; a poll starts
  // at most once a second.
  void sync(const core::Context& ctx);
  // Every 1.5 s: restarts a dead frpc, collects statuses, reports, publishes a view.
  void report(const core::Context& ctx);

  // One pass of each loop. syncOnce fails when the pass ended with an error (the server
  // unreachable or refusing, the device disabled, a configuration not applied), after
  // which sync pauses before polling again.
  core::Status syncOnce(const core::Context& ctx);
  void reportOnce(const core::Context& ctx);

  std::shared_ptr<const LocalView> view() const { return view_.load(); }
  void publish(std::shared_ptr<const LocalView> view) { view_.store(std::move(view)); }

  // Stops frpc; for run's shutdown, after both loops have ended.
  void stopTunnel();

  const ClientAPI& api() const { return api_; }

 private:
  // Whether the management server answers, as the polls tell; logged when it turns.
  enum class Reach { kUnknown, kAnswering, kLost };
  void serverAnswered();                      // under mu_
  void serverLost(const core::Error& cause);  // under mu_

  std::mutex mu_;
  boost::asio::io_context& loop_;
  const ClientAPI api_;
  Tunnel tunnel_;                                 // guarded by mu_
  std::shared_ptr<const core::Snapshot> config_;  // guarded by mu_; revision 0: none
  std::string control_;                           // guarded by mu_
  std::string configuration_;                     // guarded by mu_
  bool polling_ = false;                          // guarded by mu_; a poll is under way
  // What the log has said, so each change is told once (all guarded by mu_).
  Reach reach_ = Reach::kUnknown;
  bool disabled_ = false;           // the last poll was refused as disabled
  bool restarting_ = false;         // the report loop is starting a frpc that ended
  std::string applyFailureSaid_;    // revision and error of the last apply failure logged
  std::string restartFailureSaid_;  // error of the last failed restart logged
  MappingNotes mappingNotes_;       // report task only
  std::atomic<std::shared_ptr<const LocalView>> view_;
};

}  // namespace mossgate::client
