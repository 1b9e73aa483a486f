#include "platform/state_directory.h"

#include "core/path_text.h"
#include "platform/access_list.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/random.h"

namespace mossgate::platform {

namespace fs = std::filesystem;

namespace {

std::string named(const fs::path& dir) { return "state directory " + core::pathText(dir); }

// The system's reason without the probe's own name, which means nothing to the reader:
// file errors read "<operation> <path>: <reason>".
std::string reason(const core::Error& err, const fs::path& probe) {
  const std::string& message = err.message();
  std::string marker = core::pathText(probe) + ": ";
  std::size_t at = message.find(marker);
  return at == std::string::npos ? message : message.substr(at + marker.size());
}

}  // namespace

core::Status checkStateDirectory(const fs::path& dir) {
  auto notWritable = [&](const std::string& why) {
    return core::Error(named(dir) + std::string(kStateDirectoryNotWritable) + why);
  };
  std::error_code ec;
  fs::file_status status = fs::status(dir, ec);
  if (status.type() == fs::file_type::not_found) {
    return core::Error(named(dir) + std::string(kStateDirectoryMissing));
  }
  if (ec) return notWritable(ec.message());
  if (!fs::is_directory(status))
    return core::Error(named(dir) + std::string(kStateDirectoryNotDirectory));

  for (int attempt = 0; attempt < 100; ++attempt) {
    auto number = randomNumber();
    if (!number.ok()) return number.error();
    fs::path probe = dir / (std::string(kTempPrefix) + std::to_string(*number));
    auto file = createExclusive(probe, 0600);
    if (!file.ok() && alreadyExists(file.error())) continue;
    if (!file.ok()) return notWritable(reason(file.error(), probe));
    core::Status written = (*file)->write("probe");
    if (written.ok()) written = (*file)->close();
    file->reset();
    fs::remove(probe, ec);
    if (!written.ok()) return notWritable(reason(written.error(), probe));
    if (ec) return notWritable(ec.message());
    return {};
  }
  return notWritable("every temporary name was taken");
}

std::string protectStateDirectoryCommand(const fs::path& dir) {
  return "icacls \"" + core::pathText(dir) + "\" /inheritance:r /grant:r *" + std::string(kSystemSid) +
         ":(OI)(CI)F *" + std::string(kAdministratorsSid) + ":(OI)(CI)F *" +
         serviceSid(kStateWriterService) + ":(OI)(CI)M";
}

std::string stateDirectoryReadableText(const fs::path& dir, std::string_view account) {
  return named(dir) + " may be read by " + std::string(account) +
         ", so device.json would not be private there: protect it with install-service, or in an "
         "elevated console with: " +
         protectStateDirectoryCommand(dir);
}

}  // namespace mossgate::platform
