// Serving one console grant that the approval service accepted: "Prepare" makes the
// temporary account and reports the host key fingerprint, the maintenance tunnel runs
// for the grant's lifetime, and "Cleanup" follows on every way out, on its own clock.
//
//   if (validConsoleSSHGrant(creds.id, ctx.clock()->wallTime(), grant))
//     Status st = runConsoleSSHGrant(loop, ctx, approvalDir, interpreter, script, options, client, grant);
#pragma once

#include <filesystem>

#include "client/api/client_api.h"
#include "client/options.h"
#include "core/context.h"
#include "core/records.h"
#include "core/result.h"

namespace boost::asio {
class io_context;
}

namespace mossgate::client {

inline constexpr std::string_view kCleanupFailedLog = "SSH account cleanup ";

// `cleanedUp`, when given, tells whether "Cleanup" succeeded: a temporary account may
// be left over when it did not.
core::Status runConsoleSSHGrant(boost::asio::io_context& loop, const core::Context& ctx,
                                const std::filesystem::path& workDir,
                                const std::filesystem::path& interpreter,
                                const std::filesystem::path& script, const Options& options,
                                const ClientAPI& client, const core::SSHAccess& grant,
                                bool* cleanedUp = nullptr);

}  // namespace mossgate::client
