#include "client/api/enroll.h"

#include <chrono>
#include <string>

#include "client/api/client_api.h"
#include "client/api/credentials.h"
#include "core/json.h"
#include "core/path_text.h"
#include "core/text.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/state_directory.h"
#include "platform/system_info.h"

namespace mossgate::client {

const core::Error errCodeNotSent{"the one-time code was not sent"};

namespace {

constexpr auto kEnrollLimit = std::chrono::seconds(15);
constexpr auto kAliasLimit = std::chrono::seconds(12);

// Everything up to and including the first line feed, or to the end of the input.
std::string readLine(std::istream& input) {
  std::string line;
  std::getline(input, line);
  return line;
}

}  // namespace

core::Status enroll(const Options& options, std::istream& input) {
  return enrollWithCode(core::Context::background(), options, readLine(input));
}

bool serverUnreachable(const core::Error& err) {
  return core::isError(err, platform::errUnreachable) || core::isError(err, core::errDeadlineExceeded);
}

core::Status enrollWithCode(const core::Context& parent, const Options& options,
                            std::string_view given) {
  std::string code(core::trimSpace(given));
  auto host = platform::hostName();
  if (!host.ok()) return host.error();
  // The code is good for one enrollment: a directory that cannot take device.json, or
  // not keep it private, would cost it, so the directory is tried before the code is sent.
  const auto data = core::pathFromText(options.data);
  for (auto check : {platform::checkStateDirectory, platform::checkStateDirectoryReaders}) {
    if (auto ready = check(data); !ready.ok()) {
      return core::Error(ready.error().message() + std::string(kCodeNotSent), errCodeNotSent);
    }
  }

  core::Context ctx = parent.withTimeout(kEnrollLimit);
  ClientAPI api = newAPI(core::Credentials{}, options);
  core::json::Object body{
      {"alias", std::string(core::trimSpace(options.alias))}, {"code", code}, {"name", *host}};
  auto outcome = api.call<core::Credentials>(ctx, "POST", "enroll", &body);
  if (!outcome.ok()) return outcome.error();
  const core::Credentials& answer = outcome->answer;
  // A 204, "{}" or "null" answer carries no credentials: keep the working device.json
  // rather than replace it with unusable ones and report success.
  if (!usableCredentials(answer)) return core::Error(std::string(kUnusableCredentials));
  const auto device = core::pathFromText(options.data) / kDeviceFile;
  if (auto written = platform::writeJSON(device, answer); !written.ok()) return written;
  // Root enrolling for the service's account: the account must be able to read the file.
  return platform::giveToDirectoryOwner(device);
}

core::Status setAlias(const Options& options) {
  auto creds = loadCredentials(core::pathFromText(options.data));
  if (!creds.ok()) return creds.error();
  core::Context ctx = core::Context::background().withTimeout(kAliasLimit);
  ClientAPI api = newAPI(*creds, options);
  core::json::Object body{{"alias", std::string(core::trimSpace(options.alias))}};
  auto outcome = api.call<IgnoredAnswer>(ctx, "POST", "alias", &body);
  if (!outcome.ok()) return outcome.error();
  return {};
}

}  // namespace mossgate::client
