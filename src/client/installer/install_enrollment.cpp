#include "client/installer/install_enrollment.h"

#include <tuple>

#include "client/api/credentials.h"
#include "client/api/enroll.h"
#include "client/api/pending_enrollment.h"
#include "client/installer/product_setup.h"
#include "client/service/client_service.h"
#include "core/json.h"
#include "core/log.h"
#include "core/path_text.h"
#include "platform/access_list.h"
#include "platform/atomic_file.h"
#include "platform/event_log.h"
#include "platform/system_only_file.h"

namespace mossgate::client {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFirstInstall = "install";
constexpr std::string_view kMaintenance = "maintenance";

// How the state directory was before the enroll action changed it.
struct EnrollUndo {
  bool madeDirectory = false;
  bool hadDevice = false;
  std::string device;  // device.json's bytes, when there was one
  bool pendingWritten = false;
};

fs::path dataOf(const Options& options) { return core::pathFromText(options.data); }
fs::path undoPath(const Options& options) {
  return dataOf(options) / std::string(platform::kEnrollUndoFile);
}
fs::path devicePath(const Options& options) { return dataOf(options) / std::string(kDeviceFile); }

core::Status recordUndo(const Options& options, const EnrollUndo& undo) {
  return platform::writeSystemOnlyFile(undoPath(options), core::json::encodeIndented(undo));
}

core::Status removeFile(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return core::Error("remove " + core::pathText(path) + ": " + ec.message());
  return {};
}

}  // namespace

}  // namespace mossgate::client

namespace mossgate::core::json {
template <>
struct Fields<client::EnrollUndo> {
  static constexpr auto list = std::tuple{
      field("made_directory", &client::EnrollUndo::madeDirectory),
      field("had_device", &client::EnrollUndo::hadDevice),
      field("device", &client::EnrollUndo::device),
      field("pending_written", &client::EnrollUndo::pendingWritten),
  };
};
}  // namespace mossgate::core::json

namespace mossgate::client {

core::Result<bool> planEnrollment(std::string_view code, std::string_view alias, bool maintenance) {
  if (!code.empty()) return true;
  if (alias.empty()) return false;
  if (!maintenance) return core::Error(std::string(kAliasNeedsCode));
  core::logLine(std::string(kAliasIgnored));
  return false;
}

std::string formatEnrollActionData(const EnrollActionData& data) {
  return core::pathText(data.installDir) + "\n" + data.handover + "\n" +
         std::string(data.maintenance ? kMaintenance : kFirstInstall);
}

core::Result<EnrollActionData> parseEnrollActionData(std::string_view text) {
  std::size_t first = text.find('\n');
  std::size_t second = first == std::string_view::npos ? first : text.find('\n', first + 1);
  if (second == std::string_view::npos)
    return core::Error("the package passed no install folder, key and mode");
  EnrollActionData data;
  data.installDir = core::pathFromText(std::string(text.substr(0, first)));
  data.handover = std::string(text.substr(first + 1, second - first - 1));
  std::string_view mode = text.substr(second + 1);
  if (data.installDir.empty()) return core::Error("the package passed no install folder");
  if (mode != kFirstInstall && mode != kMaintenance)
    return core::Error("the package passed an unknown mode");
  data.maintenance = mode == kMaintenance;
  return data;
}

core::Status enrollAtInstall(const EnrollData& data, Options options) {
  std::error_code ec;
  if (data.maintenance && fs::exists(devicePath(options), ec)) {
    core::logLine(std::string(kCodeIgnored));
    return {};
  }
  EnrollUndo undo;
  undo.madeDirectory = platform::isMissing(dataOf(options));
  if (core::Status ready = prepareStateDirectory(options); !ready.ok()) return ready;
  if (!platform::isMissing(devicePath(options))) {
    auto before = platform::readSystemOnlyFile(devicePath(options));
    if (!before.ok()) return before.error();
    undo.hadDevice = true;
    undo.device = *before;
  }
  if (core::Status recorded = recordUndo(options, undo); !recorded.ok()) return recorded;

  options.alias = data.alias;
  core::Status enrolled = enrollWithCode(core::Context::background(), options, data.code);
  if (enrolled.ok()) {
    core::logLine(std::string(kEnrolledAtInstall));
    return {};
  }
  const core::Error& err = enrolled.error();
  if (!serverUnreachable(err)) {
    std::string line = std::string(kInstallUndone) + err.message();
    platform::reportServiceEvent(kClientServiceName, platform::ServiceEvent::kEnrollmentRefused, line);
    return core::Error(line, err);
  }
  // Machines that install at boot from a group policy often have no network yet: the
  // installation goes through and the service takes the code over.
  undo.pendingWritten = true;
  if (core::Status recorded = recordUndo(options, undo); !recorded.ok()) return recorded;
  if (core::Status saved = savePendingEnrollment(dataOf(options), {data.code, data.alias});
      !saved.ok()) {
    return saved;
  }
  std::string line = std::string(kCodeWaits) + err.message();
  core::logLine(line);
  platform::reportServiceEvent(kClientServiceName, platform::ServiceEvent::kEnrollmentWaits, line);
  return {};
}

core::Status undoEnrollAtInstall(const Options& options) {
  if (platform::isMissing(undoPath(options))) return {};
  auto text = platform::readSystemOnlyFile(undoPath(options));
  if (!text.ok()) return text.error();
  EnrollUndo undo;
  if (core::Status decoded = core::json::decode(*text, undo); !decoded.ok()) {
    return core::Error::wrap(decoded.error(), "read " + core::pathText(undoPath(options)));
  }
  core::Status put = undo.hadDevice ? platform::atomicFile(devicePath(options), undo.device, 0600)
                                    : removeFile(devicePath(options));
  if (!put.ok()) return put;
  if (undo.pendingWritten) {
    if (core::Status removed = removePendingEnrollment(dataOf(options)); !removed.ok()) return removed;
  }
  if (core::Status removed = removeFile(undoPath(options)); !removed.ok()) return removed;
  if (undo.madeDirectory) {
    // Only when empty: whatever else is there now was not the enroll action's.
    std::error_code ec;
    fs::remove(dataOf(options), ec);
  }
  return {};
}

core::Status forgetEnrollUndo(const Options& options) { return removeFile(undoPath(options)); }

}  // namespace mossgate::client
