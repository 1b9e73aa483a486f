#include "client/api/pending_enrollment.h"

#include "client/api/client_api.h"
#include "client/api/credentials.h"
#include "client/api/enroll.h"
#include "core/log.h"
#include "core/path_text.h"
#include "platform/access_list.h"
#include "platform/system_only_file.h"

namespace mossgate::client {

namespace fs = std::filesystem;

namespace {

std::string secondsText(std::chrono::milliseconds delay) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + " s";
}

void removeAndSay(const fs::path& data) {
  if (core::Status removed = removePendingEnrollment(data); !removed.ok())
    core::logLine(removed.error().message());
}

}  // namespace

fs::path pendingEnrollmentPath(const fs::path& dataDir) {
  return dataDir / std::string(platform::kPendingEnrollmentFile);
}

core::Status savePendingEnrollment(const fs::path& dataDir, const PendingEnrollment& pending) {
  return platform::writeSystemOnlyFile(pendingEnrollmentPath(dataDir),
                                       core::json::encodeIndented(pending));
}

core::Result<std::optional<PendingEnrollment>> loadPendingEnrollment(const fs::path& dataDir) {
  const fs::path path = pendingEnrollmentPath(dataDir);
  if (platform::isMissing(path)) return std::optional<PendingEnrollment>();
  auto text = platform::readSystemOnlyFile(path);
  if (!text.ok()) return text.error();
  PendingEnrollment pending;
  if (core::Status decoded = core::json::decode(*text, pending); !decoded.ok()) {
    return core::Error::wrap(decoded.error(), "read " + core::pathText(path));
  }
  return std::optional<PendingEnrollment>(std::move(pending));
}

core::Status removePendingEnrollment(const fs::path& dataDir) {
  const fs::path path = pendingEnrollmentPath(dataDir);
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return core::Error("remove " + core::pathText(path) + ": " + ec.message());
  return {};
}

std::chrono::milliseconds RetryPolicy::delayAfter(unsigned failures) const {
  if (failures == 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds delay = first;
  for (unsigned i = 1; i < failures && delay < longest; ++i) delay *= 2;
  return std::min(delay, longest);
}

core::Status enrollPendingAtStart(const core::Context& ctx, const Options& options,
                                  const RetryPolicy& policy, const PendingReport& report) {
  const fs::path data = core::pathFromText(options.data);
  auto pending = loadPendingEnrollment(data);
  if (!pending.ok()) return pending.error();
  if (!pending->has_value()) return {};
  if (loadCredentials(data).ok()) {
    core::logLine(std::string(kWaitingCodeUnused));
    removeAndSay(data);
    return {};
  }
  Options withAlias = options;
  withAlias.alias = (*pending)->alias;
  for (unsigned failures = 0;;) {
    core::Status enrolled = enrollWithCode(ctx, withAlias, (*pending)->code);
    if (enrolled.ok()) {
      removeAndSay(data);
      core::logLine(std::string(kEnrolledWithWaitingCode));
      report(PendingProgress::kEnrolled, std::string(kEnrolledWithWaitingCode));
      return {};
    }
    if (ctx.done()) return ctx.err();
    const core::Error& err = enrolled.error();
    // A server that refused the request (a 4xx answer) has used or refused the code: it is
    // not tried again. Anything else leaves the code good and is tried again: no server,
    // a TLS or proxy failure, a server error (5xx) or an answer without credentials, none
    // of which says the code is spent, and a code that was not sent (the state directory
    // cannot keep device.json).
    if (core::isError(err, errRefusedByServer)) {
      std::string line = std::string(kWaitingCodeRefused) + err.message();
      removeAndSay(data);
      core::logLine(line);
      report(PendingProgress::kRefused, line);
      return core::Error(line, err);
    }
    std::chrono::milliseconds delay = policy.delayAfter(++failures);
    std::string_view waits =
        core::isError(err, errCodeNotSent) ? kEnrollmentWaitsForDirectory : kEnrollmentWaits;
    std::string line =
        std::string(waits) + " (next try in " + secondsText(delay) + "): " + err.message();
    core::logLine(line);
    if (failures == 1) report(PendingProgress::kWaiting, line);
    if (!core::pause(ctx, delay)) return ctx.err();
  }
}

}  // namespace mossgate::client
