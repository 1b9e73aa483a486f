// What the tests of the Windows program under Wine start from: the Windows build, the
// program as an AgentLaunch, and the scripted management server, reached as "localhost"
// (Wine's WinHTTP checks an IP address against no certificate entry) with its CA in the
// prefix's ROOT store. Skipped, saying why, without a Windows build or a prefix.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures/agent_launch.h"
#include "fixtures/management_script.h"
#include "fixtures/wine.h"

namespace mossgate::testing {

class WindowsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto build = findWindowsBuild();
    if (!build.ok()) GTEST_SKIP() << build.error().message();
    build_ = *build;
    windows_ = windowsAgent(build_);
    auto script = ManagementScript::start();
    ASSERT_TRUE(script.ok()) << script.error().message();
    script_ = std::move(*script);
    ASSERT_TRUE(trustInWine(build_, script_->server().caFile()).ok());
  }

  std::string serverURL() const {
    return "https://localhost:" + std::to_string(script_->server().port());
  }

  static EnvironmentChanges directConnections() {
    return {{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}};
  }

  WindowsBuild build_;
  AgentLaunch windows_;
  std::unique_ptr<ManagementScript> script_;
};

}  // namespace mossgate::testing
