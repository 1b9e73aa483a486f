#include "client/api/credentials.h"

#include "core/json.h"
#include "platform/file_system.h"

namespace mossgate::client {

bool usableCredentials(const core::Credentials& creds) {
  return creds.id.size() == kDeviceIDBytes && creds.token.size() == kDeviceTokenBytes;
}

core::Result<core::Credentials> loadCredentials(const std::filesystem::path& dataDir) {
  auto content =
      platform::readRegularFile(dataDir / kDeviceFile, kDeviceFileLimit, platform::FinalLink::kFollow);
  if (!content.ok()) return content.error();
  core::Credentials creds;
  if (!core::json::decode(*content, creds).ok() || !usableCredentials(creds)) {
    return core::Error(std::string(kUnusableCredentials));
  }
  return creds;
}

}  // namespace mossgate::client
