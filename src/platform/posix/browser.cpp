/*
 * Looks for xdg-open in the PATH folders and runs it to its end with the URL as its one argument,
 * so a missing opener and a failed one both come back as errors.
 */
#include "platform/browser.h"

#include <unistd.h>

#include <optional>
#include <string_view>

#include "platform/process.h"
#include "platform/system_info.h"

namespace mossgate::platform {

namespace {

constexpr std::string_view kOpener = "xdg-open";

// The first executable `name` in the PATH folders, as a shell would find it.
std::optional<std::filesystem::path> findOnPath(std::string_view name) {
  std::string path = environmentVariable("PATH").value_or("");
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string folder = path.substr(start, end == std::string::npos ? end : end - start);
    // An empty entry means the current folder: "/bin::/usr/bin" tries /bin, then ".", then
    // /usr/bin.
    std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
    std::error_code ec;
    // Folders pass the X_OK test too, so the file type is checked first.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace

core::Status openInBrowser(const core::Context& ctx, const std::string& url) {
  auto opener = findOnPath(kOpener);
  if (!opener) return core::Error(std::string(kOpener) + " was not found on PATH");
  core::Status opened = runToEnd(ctx, *opener, {url});
  if (!opened.ok()) return core::Error::wrap(opened.error(), kOpener);
  return {};
}

}  // namespace mossgate::platform
