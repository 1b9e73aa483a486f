/*
 * Answers questions about the process and its host from procfs, libc and the environment. The
 * calls keep no state between them; values are copied into strings or paths before they return, so
 * no caller holds a pointer into the environment or a local buffer.
 */
#include "platform/system_info.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mossgate::platform {

core::Result<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::Error("executable path: " + ec.message());
  return path;
}

core::Result<std::string> hostName() {
  // Zero-filled and passed one byte short, so the name ends in a null even if gethostname cuts it
  // off.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) {
    return core::Error(std::string("host name: ") + std::strerror(errno));
  }
  return std::string(name);
}

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> homeDirectory() {
  // An empty HOME counts as unset and falls through to the account database.
  if (auto home = environmentVariable("HOME"); home && !home->empty()) return *home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing account also returns 0, with found left null, so both are tested.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

bool runningElevated() { return ::geteuid() == 0; }

std::string frpcExecutableName() { return "frpc"; }

// Linux hands the arguments over as they were given; the program takes them as UTF-8.
std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void prepareStandardStreams() {}

}  // namespace mossgate::platform
