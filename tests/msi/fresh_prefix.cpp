#include "msi/fresh_prefix.h"

#include "fixtures/file_text.h"

namespace mossgate::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWineServer = "/usr/lib/wine/wineserver";

// Through a shell with the output in files: Wine's background processes keep what they
// inherit open, which would hold a pipe of ours until they end.
ProgramRun shell(const std::string& script, const EnvironmentChanges& env) {
  return runProgram("/bin/sh", {"-c", script}, "", env, std::chrono::seconds(300));
}

}  // namespace

core::Result<std::unique_ptr<FreshPrefix>> FreshPrefix::boot(const WindowsBuild& build,
                                                             const std::string& windows) {
  std::unique_ptr<FreshPrefix> prefix(new FreshPrefix());
  fs::path dir = prefix->root_.path() / "prefix";
  prefix->env_ = {{"WINEPREFIX", dir.string()},    {"WINEARCH", "win64"},
                  {"WINEDEBUG", "-all,+eventlog"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                  {"DISPLAY", std::nullopt},       {"WAYLAND_DISPLAY", std::nullopt}};
  std::string wine64 = std::string(kWine64);
  ProgramRun booted = shell(wine64 + " wineboot -i >/dev/null 2>&1 && " + wine64 + " winecfg /v " +
                                windows + " >/dev/null 2>&1; " + kWineServer + " -w",
                            prefix->env_);
  if (booted.exitCode != 0) return core::Error("wineboot failed: " + booted.err);
  // frpc.exe, a Go program, needs ProcessPrng, which Wine 8 lacks.
  std::error_code ec;
  fs::copy_file(build.child.parent_path() / "bcryptprimitives.dll",
                dir / "drive_c/windows/system32/bcryptprimitives.dll",
                fs::copy_options::overwrite_existing, ec);
  if (ec) return core::Error("bcryptprimitives.dll: " + ec.message());
  // Wine keeps access lists only as Unix modes and cannot take Everyone's read away that
  // the usual umask gives a new folder: the prefix's processes make folders that read back
  // as protected ones do (SYSTEM and the owner), as the package's folders are on Windows.
  std::string services = (prefix->root_.path() / "services.log").string();
  ProgramRun started = shell("umask 077 && " + std::string(kWineServer) + " -p && " + wine64 +
                                 " cmd.exe /c exit 0 </dev/null >/dev/null 2>>'" + services + "'",
                             prefix->env_);
  if (started.exitCode != 0) return core::Error("the prefix's services did not start: " + started.err);
  return prefix;
}

FreshPrefix::~FreshPrefix() { shell(std::string(kWineServer) + " -k; " + kWineServer + " -w", env_); }

ProgramRun FreshPrefix::wine(const std::vector<std::string>& args, std::chrono::seconds timeout) const {
  return runProgram(kWine64, args, "", env_, timeout);
}

fs::path FreshPrefix::driveC() const { return root_.path() / "prefix" / "drive_c"; }

std::string FreshPrefix::servicesOutput() const { return contentOf(root_.path() / "services.log"); }

}  // namespace mossgate::testing
