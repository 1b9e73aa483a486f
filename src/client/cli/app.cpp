#include "client/cli/app.h"

#include <cstdlib>
#include <iostream>

#include "client/cli/commands.h"
#include "client/cli/defaults.h"
#include "client/cli/flag_set.h"
#include "client/service/service_handler.h"
#include "core/log.h"
#include "core/path_text.h"
#include "platform/interrupt.h"
#include "platform/system_info.h"

namespace mossgate::client {

namespace {

constexpr const char* kMaintenanceCommand = "ssh-maintenance";

}  // namespace

std::string defaultDataDirectory() {
  auto programData = platform::environmentVariable("ProgramData");
  return core::pathText(core::pathFromText(programData.value_or("")) / "Mossgate");
}

int runMain(const std::vector<std::string>& args, boost::asio::io_context& loop) {
  if (args.size() < 2) {
    core::logLine(kUsage);
    return 1;
  }
  auto executable = platform::executablePath();
  if (!executable.ok()) {
    core::logLine(executable.error().message());
    return 1;
  }

  const std::string& subcommand = args[1];
  Invocation in;
  in.loop = &loop;
  in.executable = *executable;
  FlagSet flags(args[0], std::cerr);
  flags.addString("data", &in.options.data, defaultDataDirectory(), "client state directory");
  flags.addString("frpc", &in.options.frpc,
                  core::pathText(executable->parent_path() / platform::frpcExecutableName()),
                  "frpc binary");
  flags.addString("listen", &in.options.listen, kDefaultListen, "local dashboard address");
  flags.addString("server", &in.options.server, kDefaultServer, "HTTPS management endpoint");
  flags.addString("alias", &in.options.alias, "", "device alias visible in the management panel");
  if (subcommand == kMaintenanceCommand) {
    flags.addString("request", &in.request, "", "locally approved SSH request identifier");
    flags.addString("fingerprint", &in.fingerprint, "", "Windows OpenSSH host fingerprint");
    flags.addString("work", &in.work, "", "protected local directory for the temporary tunnel");
  }
  switch (flags.parse(std::vector<std::string>(args.begin() + 2, args.end()))) {
    case ParseOutcome::kOk: break;
    case ParseOutcome::kHelp: return 0;
    case ParseOutcome::kError: return 2;
  }

  const Command* command = findCommand(subcommand);
  if (command == nullptr) {
    core::logLine(kUnknownCommand);
    return 1;
  }

  core::Status status;
  if (command->capturesInterrupt) {
    in.ctx = core::Context::background().withCancel();
    // The capture outlives the operation, so interrupts during shutdown are swallowed.
    platform::InterruptCapture capture([ctx = in.ctx] { ctx.cancel(); });
    status = command->operation(in);
    if (!status.ok()) {
      core::logLine(status.error().message());
      std::_Exit(1);  // the error path ends at once, before the capture is released
    }
  } else {
    status = command->operation(in);
  }
  if (!status.ok()) {
    // A service whose run failed has logged that failure already.
    if (!core::isError(status.error(), errServiceFailed)) core::logLine(status.error().message());
    return 1;
  }
  return 0;
}

}  // namespace mossgate::client
