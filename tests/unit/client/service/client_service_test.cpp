#include "client/service/client_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/path_text.h"

namespace mossgate::client {
namespace {

namespace fs = std::filesystem;

Options options(std::string data, std::string frpc) {
  return Options{std::move(data), std::move(frpc), "127.0.0.1:17789", "https://manage.example",
                 "lab-pc-3"};
}

TEST(ClientServiceDefinition, NamesTheServiceAndPassesTheOptionsButTheAlias) {
  fs::path data = fs::current_path() / "数据 目录";
  fs::path frpc = fs::current_path() / "frpc";
  auto definition = clientServiceDefinition(options(core::pathText(data), core::pathText(frpc)));
  ASSERT_TRUE(definition.ok()) << definition.error().message();
  EXPECT_EQ(definition->name, "MossgateClient");
  EXPECT_EQ(definition->displayName, "Mossgate Client");
  EXPECT_EQ(definition->description, "Managed FRP tunnel client");
  EXPECT_EQ(definition->windowsAccount, "NT AUTHORITY\\LocalService");
  EXPECT_EQ(
      definition->arguments,
      (std::vector<std::string>{"service", "-data", core::pathText(data), "-frpc", core::pathText(frpc),
                                "-server", "https://manage.example", "-listen", "127.0.0.1:17789"}));
  EXPECT_EQ(definition->writableDirectory, data);
  EXPECT_TRUE(definition->ownSid) << "the state directory grants the service's own SID";
}

// A service starts in the system's own working directory: relative names are resolved
// against the installer's, as it meant them.
TEST(ClientServiceDefinition, RelativePathsBecomeAbsoluteAndEmptyOnesAreRefused) {
  auto definition = clientServiceDefinition(options("state", "bin/frpc"));
  ASSERT_TRUE(definition.ok()) << definition.error().message();
  EXPECT_EQ(definition->arguments.at(2), core::pathText(fs::current_path() / "state"));
  EXPECT_EQ(definition->arguments.at(4), core::pathText(fs::current_path() / "bin" / "frpc"));
  EXPECT_TRUE(core::pathFromText(definition->arguments.at(2)).is_absolute());

  auto empty = clientServiceDefinition(options("", "frpc"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message().rfind("cannot make -data \"\" an absolute path", 0), 0u)
      << empty.error().message();
}

TEST(SSHApprovalServiceDefinition, RunsAsSystemWithDataAndFrpcOnly) {
  auto definition = sshApprovalServiceDefinition(options("state", "frpc"));
  ASSERT_TRUE(definition.ok()) << definition.error().message();
  EXPECT_EQ(definition->name, "MossgateSSHApproval");
  EXPECT_EQ(definition->displayName, "Mossgate SSH Approval");
  EXPECT_EQ(definition->description, "Device-authorized temporary SSH maintenance");
  EXPECT_EQ(definition->windowsAccount, "LocalSystem");
  EXPECT_EQ(definition->unixUser, "") << "root on Linux";
  EXPECT_FALSE(definition->ownSid);
  EXPECT_EQ(definition->arguments,
            (std::vector<std::string>{"ssh-approval-service", "-data",
                                      core::pathText(fs::current_path() / "state"), "-frpc",
                                      core::pathText(fs::current_path() / "frpc")}));
  EXPECT_TRUE(definition->writableDirectory.empty());
}

}  // namespace
}  // namespace mossgate::client
