#include "client/agent/agent.h"

#include "client/tunnel/status_collection.h"
#include "core/log.h"
#include "platform/memory.h"

namespace mossgate::client {

namespace {

using Rows = std::vector<core::View>;

const std::shared_ptr<const Rows>& noRows() {
  static const auto empty = std::make_shared<const Rows>();
  return empty;
}

}  // namespace

std::shared_ptr<const LocalView> initialView() {
  auto view = std::make_shared<LocalView>();
  view->state = std::string(kStateConnecting);
  view->mappings = noRows();
  return view;
}

Agent::Agent(boost::asio::io_context& loop, ClientAPI api, const Options& options,
             const core::Credentials& creds)
    : loop_(loop),
      api_(std::move(api)),
      tunnel_(loop, options, creds),
      config_(std::make_shared<const core::Snapshot>()),
      control_(kStateConnecting),
      view_(initialView()) {
  // Called from within apply, that is under mu_.
  tunnel_.setChildChanges([this](ChildChange change, long pid) {
    logChildChange(change, pid, restarting_);
    if (change == ChildChange::kStarted) restartFailureSaid_.clear();
  });
}

void Agent::serverAnswered() {
  if (reach_ == Reach::kUnknown) logServerConnected();
  if (reach_ == Reach::kLost) logServerBack();
  reach_ = Reach::kAnswering;
}

void Agent::serverLost(const core::Error& cause) {
  if (reach_ != Reach::kLost) logServerLost(cause);
  reach_ = Reach::kLost;
}

core::Status Agent::syncOnce(const core::Context& ctx) {
  std::uint64_t revision;
  {
    std::lock_guard lock(mu_);
    revision = config_->revision;
    polling_ = true;
  }
  auto polled = api_.call<core::Snapshot>(ctx, "GET", "config?after=" + std::to_string(revision));

  std::lock_guard lock(mu_);
  polling_ = false;
  if (core::isError(polled.error(), errDisabled)) {
    serverAnswered();
    if (!disabled_) logDeviceDisabled();
    disabled_ = true;
    if (tunnel_.alive()) logFrpcStopped(tunnel_.pid(), kStopDisabled);
    tunnel_.stop();
    config_ = std::make_shared<const core::Snapshot>();
    control_ = kStateDisabled;
    applyFailureSaid_.clear();
    return polled.error();
  }
  if (!polled.ok()) {
    // Deliberately logged, though only when the connection turns lost, not on each
    // failed poll: an administrator reading the log must see the outage and its cause.
    // A poll cut short by the agent's own stop says nothing of the server.
    if (!ctx.done()) serverLost(polled.error());
    control_ = kStateReconnecting;
    return polled.error();
  }
  serverAnswered();
  if (disabled_) logDeviceEnabled();
  disabled_ = false;
  control_ = kStateConnected;
  if (polled->status != 200) return {};  // 204: nothing newer
  if (core::Status applied = tunnel_.apply(ctx, polled->answer); !applied.ok()) {
    configuration_ = kStateApplyFailed;
    // Deliberately once per refused revision and error, not on each retry every 3 s:
    // the log tells a change, and the state text shows that retries go on.
    std::string said = std::to_string(polled->answer.revision) + "\n" + applied.error().message();
    if (said != applyFailureSaid_) {
      core::logLine(std::string(kApplyFailedLog) + applied.error().message());
      applyFailureSaid_ = std::move(said);
    }
    return applied;
  }
  logRevisionApplied(polled->answer);
  applyFailureSaid_.clear();
  config_ = std::make_shared<const core::Snapshot>(std::move(polled->answer));
  configuration_.clear();
  return {};
}

void Agent::sync(const core::Context& ctx) {
  // The pacing reads the context's clock, as the pauses do.
  core::Clock::time_point lastStart = ctx.now() - kMinPollInterval;
  while (!ctx.done()) {
    // A 204 that comes at once (a server or proxy that does not hold the poll) must not
    // turn the long poll into a tight loop; one that came after the hold is polled again
    // at once.
    core::Clock::duration since = ctx.now() - lastStart;
    if (since < kMinPollInterval && !core::pause(ctx, kMinPollInterval - since)) return;
    lastStart = ctx.now();
    if (!syncOnce(ctx).ok() && !core::pause(ctx, kSyncRetryPause)) return;
  }
}

void Agent::reportOnce(const core::Context& ctx) {
  std::shared_ptr<const core::Snapshot> snapshot;
  std::string control, configuration, admin, password;
  {
    std::lock_guard lock(mu_);
    snapshot = config_;
    if (snapshot->revision != 0 && !tunnel_.alive()) {
      restarting_ = true;
      core::Status restarted = tunnel_.apply(ctx, *snapshot);
      restarting_ = false;
      // Deliberately once per error until a start succeeds, not every 1.5 s.
      if (!restarted.ok() && restarted.error().message() != restartFailureSaid_) {
        core::logLine(std::string(kRecoveryFailedLog) + restarted.error().message());
        restartFailureSaid_ = restarted.error().message();
      }
    }
    control = control_;
    configuration = configuration_;
    admin = tunnel_.admin();
    password = tunnel_.password();
  }

  auto next = std::make_shared<LocalView>();
  next->state = configuration.empty() ? control : configuration;
  next->host = snapshot->host;
  next->alias = snapshot->alias;
  next->revision = snapshot->revision;
  // Rows of the same revision carry over by sharing the list, not by copying it.
  auto current = view();
  next->mappings = current->revision == snapshot->revision ? current->mappings : noRows();

  if (snapshot->revision != 0) {
    auto results = readResults(loop_, ctx, admin, password, snapshot->mappings);
    mappingNotes_.note(snapshot->mappings, results);
    core::Report report{snapshot->revision, results};
    auto reported = api_.call<Rows>(ctx, "POST", "report", &report);
    if (reported.ok()) {
      next->mappings = std::make_shared<const Rows>(std::move(reported->answer));
      // Deliberately more than the poll alone decides: a report the server accepted
      // proves the connection as well, so it ends "reconnecting" at once instead of only
      // when the poll under way ends, which the server may hold for its whole hold time.
      // Only while a poll is under way: polls that keep failing (with a server error,
      // say) between accepted reports keep showing it.
      if (control == kStateReconnecting) {
        std::lock_guard lock(mu_);
        if (polling_ && control_ == kStateReconnecting) {
          control_ = kStateConnected;
          serverAnswered();
        }
        control = control_;
      }
      next->state = configuration.empty() ? control : configuration;
    } else if (core::isError(reported.error(), errDisabled)) {
      next->state = kStateDisabled;
      next->mappings = noRows();
    } else {
      next->state = kStateAwaitingServer;
      next->mappings =
          std::make_shared<const Rows>(localRows(snapshot->mappings, results, *next->mappings));
    }
  } else {
    mappingNotes_.clear();
  }
  publish(std::move(next));
}

void Agent::report(const core::Context& ctx) {
  while (!ctx.done()) {
    reportOnce(ctx);
    // A pass over many mappings frees most of what it allocated (the server's answers,
    // the rows, the report); the dashboard's connections free theirs as they close.
    platform::returnFreeMemory();
    if (!core::pause(ctx, kReportPause)) return;
  }
}

void Agent::stopTunnel() {
  std::lock_guard lock(mu_);
  if (tunnel_.alive()) logFrpcStopped(tunnel_.pid(), kStopShutdown);
  tunnel_.stop();
}

}  // namespace mossgate::client
