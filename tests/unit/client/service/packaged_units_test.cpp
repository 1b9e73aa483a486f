// The Debian package's units are the ones install-service and install-ssh-approval
// write for the package's paths: the client's with the one line that keeps it from
// starting before enrollment, the approval service's exactly (so that
// install-ssh-approval enables the package's unit instead of writing its own).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/api/default_server.h"
#include "client/cli/defaults.h"
#include "client/service/client_service.h"
#include "fixtures/file_text.h"
#include "platform/posix/systemd_service.h"

namespace mossgate::client {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = "/usr/lib/mossgate/mossgate-client";

Options packageOptions() {
  Options options;
  options.data = "/var/lib/mossgate";
  options.frpc = "/usr/lib/mossgate/frpc";
  options.server = kDefaultServer;
  options.listen = kDefaultListen;
  return options;
}

// The template as build-deb.sh fills it in for this build.
std::string packagedUnit(const std::string& name) {
  std::string text = testing::contentOf(fs::path(MOSSGATE_PACKAGING_DIR) / name);
  const std::string placeholder = "@MOSSGATE_DEFAULT_SERVER@";
  if (auto at = text.find(placeholder); at != std::string::npos)
    text.replace(at, placeholder.size(), kDefaultServer);
  return text;
}

TEST(PackagedUnits, TheClientUnitIsInstallServicesWaitingForEnrollment) {
  auto definition = clientServiceDefinition(packageOptions());
  ASSERT_TRUE(definition.ok());
  std::string written = platform::systemdUnit(*definition, kProgram);
  const std::string before = "StartLimitIntervalSec=0\n";
  auto at = written.find(before);
  ASSERT_NE(at, std::string::npos);
  written.insert(at + before.size(), "ConditionPathExists=/var/lib/mossgate/device.json\n");
  EXPECT_EQ(packagedUnit("MossgateClient.service.in"), written);
}

TEST(PackagedUnits, TheApprovalUnitIsInstallSshApprovalsOwn) {
  auto definition = sshApprovalServiceDefinition(packageOptions());
  ASSERT_TRUE(definition.ok());
  EXPECT_EQ(packagedUnit("MossgateSSHApproval.service.in"),
            platform::systemdUnit(*definition, kProgram));
}

}  // namespace
}  // namespace mossgate::client
