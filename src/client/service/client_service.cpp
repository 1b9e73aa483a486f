#include "client/service/client_service.h"

#include <optional>

#include "core/log.h"
#include "core/path_text.h"
#include "core/scope_exit.h"
#include "platform/access_list.h"
#include "platform/event_log.h"
#include "platform/rotating_log.h"
#include "platform/service_host.h"

namespace mossgate::client {

namespace fs = std::filesystem;

namespace {

// A relative name would point elsewhere once the service manager starts the program in
// its own working directory, so it is resolved here, against the installer's.
core::Result<std::string> absoluteText(const std::string& option, const std::string& value) {
  std::error_code ec;
  fs::path absolute = fs::absolute(core::pathFromText(value), ec);
  if (ec || value.empty()) {
    return core::Error("cannot make -" + option + " \"" + value + "\" an absolute path" +
                       (ec ? ": " + ec.message() : ""));
  }
  return core::pathText(absolute);
}

}  // namespace

core::Status serveAsService(const std::string& name, const fs::path& logFolder,
                            ServiceHandler::RunFunction run) {
  // Nothing reads a Windows service's standard error: its lines go to a file as well.
  std::optional<platform::RotatingLog> file;
  if (platform::serviceLinesNeedFiles()) {
    file.emplace(logFolder, name, platform::RotationLimits{});
    core::setLogCopy([&file](std::string_view line) { static_cast<void>(file->write(line)); });
  }
  core::ScopeExit endCopy{[&file] {
    if (file) core::setLogCopy(nullptr);
  }};
  // Run functions fail only while they start; an error after a stop request is not one.
  ServiceHandler handler([&name, run = std::move(run)](const core::Context& ctx) {
    core::Status outcome = run(ctx);
    if (!outcome.ok() && !ctx.done()) {
      platform::reportServiceEvent(name, platform::ServiceEvent::kStartFailed,
                                   outcome.error().message());
    }
    return outcome;
  });
  platform::ServiceHooks hooks;
  hooks.onControl = [&handler](std::uint32_t request) { handler.control(request); };
  hooks.execute = [&handler](const platform::ReportStatus& report) { return handler.execute(report); };
  auto exit = platform::hostService(name, hooks);
  if (!exit.ok()) return exit.error();
  if (exit->serviceSpecific) {
    platform::reportServiceEvent(name, platform::ServiceEvent::kStoppedAfterFailure, "");
    return errServiceFailed;
  }
  return {};
}

core::Result<platform::ServiceDefinition> clientServiceDefinition(const Options& options) {
  auto data = absoluteText("data", options.data);
  if (!data.ok()) return data.error();
  auto frpc = absoluteText("frpc", options.frpc);
  if (!frpc.ok()) return frpc.error();
  platform::ServiceDefinition definition;
  definition.name = kClientServiceName;
  definition.displayName = kClientServiceDisplayName;
  definition.description = kClientServiceDescription;
  definition.windowsAccount = kClientServiceAccount;
  definition.unixUser = kClientServiceUser;
  definition.arguments = {"service", "-data",        *data,     "-frpc",       *frpc,
                          "-server", options.server, "-listen", options.listen};
  definition.writableDirectory = core::pathFromText(*data);
  // A SID of its own, so that the state directory can be granted to this service alone
  // rather than to every service that runs as LocalService (the plain definition has none).
  definition.ownSid = true;
  return definition;
}

core::Result<platform::ServiceDefinition> sshApprovalServiceDefinition(const Options& options) {
  auto data = absoluteText("data", options.data);
  if (!data.ok()) return data.error();
  auto frpc = absoluteText("frpc", options.frpc);
  if (!frpc.ok()) return frpc.error();
  platform::ServiceDefinition definition;
  definition.name = kSSHApprovalServiceName;
  definition.displayName = kSSHApprovalServiceDisplayName;
  definition.description = kSSHApprovalServiceDescription;
  definition.windowsAccount = kSSHApprovalServiceAccount;
  definition.arguments = {"ssh-approval-service", "-data", *data, "-frpc", *frpc};
  return definition;
}

core::Status createClientService(const platform::ServiceDefinition& definition,
                                 const fs::path& executable) {
  return platform::createService(definition, executable);
}

core::Status installService(const fs::path& executable, const Options& options) {
  auto definition = clientServiceDefinition(options);
  if (!definition.ok()) return definition.error();
  // The service must write the data directory and nobody else read it: on Windows through
  // the access lists of the directory and of all it holds, since a directory made by hand
  // inherits ProgramData's (every user may read, and make folders of their own, there); on
  // Linux the unit hands it to its account.
  if (auto st = platform::protectTree(definition->writableDirectory, platform::stateTreeAccess());
      !st.ok()) {
    return st;
  }
  return createClientService(*definition, executable);
}

core::Status uninstallNamedService(const std::string& name) { return platform::removeService(name); }

}  // namespace mossgate::client
