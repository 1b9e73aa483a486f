// What a child started through platform/process.h does alike on every system, for the
// POSIX and the Windows tests, each with a child program of its own.
//
//   expectTerminateEndsTheChild(startHidden("/bin/sleep", {"30"}, ChildTie::kDiesWithAgent),
//                               "signal: killed", 5s);
//   ASSERT_NO_FATAL_FAILURE(expectProxyVariablesOnlyWhenInherited(dir.path(), 9,
//       [](const fs::path& listing, ChildEnvironment environment) { return startHidden(...); }));
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "fixtures/file_text.h"
#include "fixtures/proxy_variables.h"
#include "platform/process.h"

namespace mossgate::platform {

// A terminated child ends with `ended` within `limit`; a second terminate, after the
// child has been waited for, does nothing.
inline void expectTerminateEndsTheChild(core::Result<std::shared_ptr<Child>> child,
                                        const std::string& ended, std::chrono::milliseconds limit) {
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto started = std::chrono::steady_clock::now();
  (*child)->terminate();
  EXPECT_EQ((*child)->wait().error().message(), ended);
  EXPECT_LT(std::chrono::steady_clock::now() - started, limit);
  (*child)->terminate();  // already ended: nothing happens
}

// Starts a child that writes its environment to `listing`, one "NAME=value" a line.
using EnvironmentLister = std::function<core::Result<std::shared_ptr<Child>>(
    const std::filesystem::path& listing, ChildEnvironment environment)>;

// While a ProxyVariablesSet lives: a child that inherits the environment sees `inherited`
// of its proxy variables (as many as the system keeps apart), one started without them
// sees none; the variable that is no proxy variable reaches both. Listings go into `dir`.
inline void expectProxyVariablesOnlyWhenInherited(const std::filesystem::path& dir,
                                                  std::size_t inherited,
                                                  const EnvironmentLister& start) {
  for (ChildEnvironment environment :
       {ChildEnvironment::kInherited, ChildEnvironment::kWithoutProxyVariables}) {
    std::filesystem::path listing = dir / (environment == ChildEnvironment::kInherited ? "all" : "some");
    auto child = start(listing, environment);
    ASSERT_TRUE(child.ok()) << child.error().message();
    ASSERT_TRUE((*child)->wait().ok());
    std::string text = testing::contentOf(listing);
    EXPECT_TRUE(testing::holdsLine(text, testing::ProxyVariablesSet::kKept)) << text;
    std::vector<std::string> found = testing::proxyVariablesIn(text);
    if (environment == ChildEnvironment::kInherited) {
      EXPECT_EQ(found.size(), inherited) << text;
    } else {
      EXPECT_EQ(found, std::vector<std::string>{}) << text;
    }
  }
}

}  // namespace mossgate::platform
