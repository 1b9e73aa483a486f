// Serving one console grant that the approval service accepted: "Prepare" makes the
// temporary account and reports the host key fingerprint, the maintenance tunnel runs
// for the grant's lifetime, and "Cleanup" follows on every way out, on its own clock.
//
//   #include "client/ssh/grant_rules.h"
//   const core::Credentials& creds = given<core::Credentials>();
//   const core::SSHAccess& grant = given<core::SSHAccess>();
//   const Context& ctx = given<Context>();
//   std::filesystem::path approvalDir = "C:\\Program Files\\Mossgate\\SSH-Approval";
//   std::filesystem::path interpreter = "C:\\Windows\\System32\\powershell.exe";
//   std::filesystem::path script = "C:\\Program Files\\Mossgate\\Remote-SSH.ps1";
//   if (validConsoleSSHGrant(creds.id, ctx.clock()->wallTime(), grant))
//     return runConsoleSSHGrant(given<boost::asio::io_context>(), ctx, approvalDir, interpreter, script,
//                               given<Options>(), given<ClientAPI>(), grant);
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
