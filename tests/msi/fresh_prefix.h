// A Wine prefix of a test's own, booted from nothing, for installing the Windows package
// as on a machine that never had it, its services running with umask 077. Wine's services (and the services they start) write
// their standard error to a file here, where Wine also writes the events reported to
// its event log (the debug channel "eventlog").
//
//   auto prefix = FreshPrefix::boot(build);
//   ProgramRun r = (*prefix)->wine({"msiexec", "/i", windowsPath(msi), "/qn"});
//   std::string events = (*prefix)->servicesOutput();
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "fixtures/program_run.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wine.h"

namespace mossgate::testing {

class FreshPrefix {
 public:
  // `windows` is the version the prefix reports (winecfg /v): the package needs Windows 10.
  static core::Result<std::unique_ptr<FreshPrefix>> boot(const WindowsBuild& build,
                                                         const std::string& windows = "win10");
  ~FreshPrefix();  // ends its server and removes it
  FreshPrefix(const FreshPrefix&) = delete;
  FreshPrefix& operator=(const FreshPrefix&) = delete;

  const EnvironmentChanges& env() const { return env_; }
  // A Windows program (or wine's own, such as msiexec) in this prefix.
  ProgramRun wine(const std::vector<std::string>& args,
                  std::chrono::seconds timeout = std::chrono::seconds(180)) const;
  std::filesystem::path driveC() const;
  std::string servicesOutput() const;

 private:
  FreshPrefix() = default;
  TempDir root_;
  EnvironmentChanges env_;
};

}  // namespace mossgate::testing
