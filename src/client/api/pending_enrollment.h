// A one-time code that the package could not use because the management server was out
// of reach while it installed: kept in the state directory (kPendingEnrollmentFile, which
// only SYSTEM and the client service may read), used by the client service when it
// starts, tried again until the server answers, and removed once it has: enrolled, or
// refused (a spent or wrong code is never tried for ever).
//
//   std::filesystem::path dataDir = "C:\\ProgramData\\Mossgate";
//   Status saved = savePendingEnrollment(dataDir, {"ONE-TIME-CODE", "front desk"});   // the installer
//   Status enrolled = enrollPendingAtStart(given<core::Context>(), given<Options>(), RetryPolicy{},
//                                          [](PendingProgress, const std::string& line) { use(line); });
//   // the service, before it runs the agent
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "client/options.h"
#include "core/context.h"
#include "core/json.h"
#include "core/result.h"

namespace mossgate::client {

inline constexpr std::string_view kEnrollmentWaits = "enrollment waits for the management server";
inline constexpr std::string_view kEnrollmentWaitsForDirectory =
    "enrollment waits for a usable state directory";
inline constexpr std::string_view kEnrolledWithWaitingCode =
    "enrolled with the one-time code that waited for the management server";
inline constexpr std::string_view kWaitingCodeRefused =
    "the waiting one-time code was refused and removed: ";
inline constexpr std::string_view kWaitingCodeUnused =
    "device.json is in place: the waiting one-time code is removed unused";

struct PendingEnrollment {
  std::string code;
  std::string alias;
};

std::filesystem::path pendingEnrollmentPath(const std::filesystem::path& dataDir);

core::Status savePendingEnrollment(const std::filesystem::path& dataDir,
                                   const PendingEnrollment& pending);
// None when no code waits; an error for a file that cannot be read or is not ours.
core::Result<std::optional<PendingEnrollment>> loadPendingEnrollment(
    const std::filesystem::path& dataDir);
// A missing file is no error.
core::Status removePendingEnrollment(const std::filesystem::path& dataDir);

// The waits between attempts: `first` after the first failure, doubled after each
// further one, never more than `longest`.
struct RetryPolicy {
  std::chrono::milliseconds first = std::chrono::seconds(5);
  std::chrono::milliseconds longest = std::chrono::minutes(5);
  std::chrono::milliseconds delayAfter(unsigned failures) const;
};

enum class PendingProgress { kWaiting, kEnrolled, kRefused };
// Told once the first attempt found no server, on success and on a refusal, with the log
// line: what the service writes to the event log.
using PendingReport = std::function<void(PendingProgress, const std::string& line)>;

// Nothing waits: nothing happens. device.json already usable: the code is removed unused.
// Otherwise enrolls with the waiting code and alias, trying again after each attempt that
// found no server (platform::errUnreachable) along `policy`, until `ctx` ends (its error
// is returned, the code stays). Any other failure removes the code and is returned. Each
// attempt and its outcome is one log line.
core::Status enrollPendingAtStart(const core::Context& ctx, const Options& options,
                                  const RetryPolicy& policy, const PendingReport& report);

}  // namespace mossgate::client

namespace mossgate::core::json {
template <>
struct Fields<client::PendingEnrollment> {
  static constexpr auto list = std::tuple{
      field("code", &client::PendingEnrollment::code),
      field("alias", &client::PendingEnrollment::alias),
  };
};
}  // namespace mossgate::core::json
