#include "client/cli/commands.h"

#include <array>
#include <iostream>

#include "client/agent/run.h"
#include "client/api/enroll.h"
#include "client/api/pending_enrollment.h"
#include "client/dashboard/open_ui.h"
#include "client/service/client_service.h"
#include "client/ssh/approval_service.h"
#include "client/ssh/maintenance_tunnel.h"
#include "client/ssh/settings_launcher.h"
#include "core/path_text.h"
#include "platform/event_log.h"

namespace mossgate::client {

namespace {

void reportPendingProgress(PendingProgress progress, const std::string& line) {
  using platform::ServiceEvent;
  ServiceEvent event = progress == PendingProgress::kWaiting    ? ServiceEvent::kEnrollmentWaits
                       : progress == PendingProgress::kEnrolled ? ServiceEvent::kEnrolled
                                                                : ServiceEvent::kEnrollmentRefused;
  platform::reportServiceEvent(kClientServiceName, event, line);
}

std::filesystem::path logFolder(const Options& options) {
  return core::pathFromText(options.data) / std::string(kServiceLogFolder);
}

const std::array<Command, 12>& commands() {
  static const std::array<Command, 12> table = {{
      {"enroll", false, [](const Invocation& in) { return enroll(in.options, std::cin); }},
      {"set-alias", false, [](const Invocation& in) { return setAlias(in.options); }},
      {"open-ui", false, [](const Invocation& in) { return openUI(in.ctx); }},
      {"open-ssh-settings", false,
       [](const Invocation& in) {
         core::Status opened = openSSHSettings(in.executable);
         if (!opened.ok()) showSSHSettingsError(opened.error());
         return opened;
       }},
      {"run", true, [](const Invocation& in) { return run(*in.loop, in.ctx, in.options); }},
      {"service", false,
       [](const Invocation& in) {
         return serveAsService(kClientServiceName, logFolder(in.options),
                               [loop = in.loop, options = in.options](const core::Context& ctx) {
                                 // A code the package could not use waits for the server.
                                 core::Status ready = enrollPendingAtStart(ctx, options, RetryPolicy{},
                                                                           reportPendingProgress);
                                 if (!ready.ok()) return ready;
                                 return run(*loop, ctx, options);
                               });
       }},
      {"install-service", false,
       [](const Invocation& in) { return installService(in.executable, in.options); }},
      {"uninstall-service", false,
       [](const Invocation&) { return uninstallNamedService(kClientServiceName); }},
      {"ssh-maintenance", true,
       [](const Invocation& in) {
         return runMaintenanceSSH(*in.loop, in.ctx, in.request, in.fingerprint, in.work, in.options);
       }},
      {"ssh-approval-service", false,
       [](const Invocation& in) {
         return serveAsService(
             kSSHApprovalServiceName, logFolder(in.options),
             [loop = in.loop, exe = in.executable, options = in.options](const core::Context& ctx) {
               return runSSHDelegation(*loop, ctx, exe, options);
             });
       }},
      {"install-ssh-approval", false,
       [](const Invocation& in) {
         auto definition = sshApprovalServiceDefinition(in.options);
         if (!definition.ok()) return core::Status(definition.error());
         if (auto st = checkApprovalInstallation(in.executable, in.options); !st.ok()) return st;
         return createClientService(*definition, in.executable);
       }},
      {"uninstall-ssh-approval", false,
       [](const Invocation&) { return uninstallNamedService(kSSHApprovalServiceName); }},
  }};
  return table;
}

}  // namespace

// Compares whole names in table order; "Run" or "run " finds nothing and gives nullptr.
const Command* findCommand(const std::string& name) {
  for (const Command& command : commands()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

}  // namespace mossgate::client
