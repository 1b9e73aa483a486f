// What the tests of the Windows program under Wine start from: the Windows build, the
// program as an AgentLaunch, and an agent test bed whose scripted management server is
// reached as "localhost" (Wine's WinHTTP checks an IP address against no certificate
// entry), its CA in the prefix's ROOT store. The bed's state directory has no device.json
// unless a fixture asks for it (bedOptions). Skipped, saying why, without a Windows build
// or a prefix.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures/agent_launch.h"
#include "fixtures/agent_test_bed.h"
#include "fixtures/wine.h"

namespace mossgate::testing {

class WindowsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto build = findWindowsBuild();
    if (!build.ok()) GTEST_SKIP() << build.error().message();
    build_ = *build;
    windows_ = windowsAgent(build_);
    auto bed = AgentTestBed::start(bedOptions());
    ASSERT_TRUE(bed.ok()) << bed.error().message();
    bed_ = std::move(*bed);
    ASSERT_TRUE(trustInWine(build_, bed_->certs().caFile).ok());
  }

  virtual TestBedOptions bedOptions() const { return {.enrolled = false}; }

  ManagementScript& script() const { return bed_->script(); }
  std::string serverURL() const { return "https://localhost:" + std::to_string(bed_->server().port()); }

  WindowsBuild build_;
  AgentLaunch windows_;
  std::unique_ptr<AgentTestBed> bed_;
};

}  // namespace mossgate::testing
