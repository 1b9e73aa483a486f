#include "client/service/service_handler.h"

#include <thread>

#include "core/log.h"

namespace mossgate::client {

const core::Error errServiceFailed("the service's run function failed");

ServiceHandler::ServiceHandler(RunFunction run) : run_(std::move(run)) {}

void ServiceHandler::control(std::uint32_t request) {
  std::lock_guard lock(mu_);
  requests_.push_back(request);
  changed_.notify_all();
}

platform::ServiceExit ServiceHandler::execute(const platform::ReportStatus& report) {
  report(kStartingStatus);
  core::Context ctx = core::Context::background().withCancel();
  std::thread task([this, ctx] {
    core::Status outcome = run_(ctx);
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
    changed_.notify_all();
  });
  // The run's context ends and its task is joined on every way out.
  struct Ending {
    core::Context ctx;
    std::thread& task;
    ~Ending() {
      ctx.cancel();
      task.join();
    }
  } ending{ctx, task};
  report(kRunningStatus);

  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return !requests_.empty() || outcome_.has_value(); });
    if (!requests_.empty()) {
      std::uint32_t request = requests_.front();
      requests_.pop_front();
      if (request == platform::kControlStop || request == platform::kControlShutdown) {
        lock.unlock();
        report(kStoppingStatus);
        ctx.cancel();
        return {false, 0};  // `ending` waits for the run function; its error is discarded
      }
      if (request == platform::kControlInterrogate) {
        lock.unlock();
        report(kRunningStatus);
        lock.lock();
      }
      continue;  // any other request is not accepted and changes nothing
    }
    if (!outcome_->ok()) {
      core::logLine(outcome_->error().message());
      return {true, 1};
    }
    return {false, 0};
  }
}

}  // namespace mossgate::client
