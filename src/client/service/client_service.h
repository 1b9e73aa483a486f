// The client service: the "service" subcommand that hosts the agent under the system's
// service manager, and "install-service" / "uninstall-service" that register and remove
// it. The installation code serves every service of the program.
//
//   #include "client/agent/run.h"
//   #include "core/path_text.h"
//   const Options& options = given<Options>();
//   std::filesystem::path data = core::pathFromText(options.data);
//   Status served = serveAsService(kClientServiceName, data / kServiceLogFolder,
//                                  [&](const Context& ctx) { return run(given<boost::asio::io_context>(), ctx, options); });
//   Status installed = installService("C:\\Program Files\\Mossgate\\mossgate-client.exe", options);
//   Status removed = uninstallNamedService(kClientServiceName);  // stopped and removed
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/options.h"
#include "client/service/service_handler.h"
#include "core/result.h"
#include "platform/access_list.h"
#include "platform/service_install.h"

namespace mossgate::client {

inline constexpr const char* kClientServiceName = platform::kStateWriterService;
inline constexpr const char* kClientServiceDisplayName = "Mossgate Client";
inline constexpr const char* kClientServiceDescription = "Managed FRP tunnel client";
inline constexpr const char* kClientServiceAccount = "NT AUTHORITY\\LocalService";
// Linux: the unprivileged account the client's unit runs as.
inline constexpr const char* kClientServiceUser = "mossgate";

inline constexpr const char* kSSHApprovalServiceName = "MossgateSSHApproval";
inline constexpr const char* kSSHApprovalServiceDisplayName = "Mossgate SSH Approval";
inline constexpr const char* kSSHApprovalServiceDescription =
    "Device-authorized temporary SSH maintenance";
inline constexpr const char* kSSHApprovalServiceAccount = "LocalSystem";

// The service's log files, "<name>.log" and the older ones, in this folder of the data
// directory (Windows; the journal keeps them on Linux).
inline constexpr std::string_view kServiceLogFolder = "logs";

// Hosts `run` as service `name` until the manager stops it. A run function that failed
// ends it with errServiceFailed (already logged). Where a service's lines need a file
// (platform/event_log.h) they also go to "<name>.log" in `logFolder`, rotated at 1 MiB
// with 5 older files kept, and a failed start is also reported to the event log.
core::Status serveAsService(const std::string& name, const std::filesystem::path& logFolder,
                            ServiceHandler::RunFunction run);

// The client service's definition for these options: "service" with -data, -frpc,
// -server and -listen (never -alias), file names made absolute from the working
// directory (a service starts elsewhere); a name that cannot be made absolute is refused.
core::Result<platform::ServiceDefinition> clientServiceDefinition(const Options& options);

// The SSH approval service's definition: "ssh-approval-service" with -data and -frpc,
// made absolute as for the client service; it runs as LocalSystem (root on Linux).
core::Result<platform::ServiceDefinition> sshApprovalServiceDefinition(const Options& options);

// Registers a service of the program with its definition, sets its recovery and starts it;
// a failure leaves nothing behind.
core::Status createClientService(const platform::ServiceDefinition& definition,
                                 const std::filesystem::path& executable);

// The client service for these options; on Windows the data directory and everything in
// it first get their owner and protected access lists (platform/access_list.h).
core::Status installService(const std::filesystem::path& executable, const Options& options);

// Stops the service (waiting about 30 s at most) and removes it; success when absent.
core::Status uninstallNamedService(const std::string& name);

}  // namespace mossgate::client
