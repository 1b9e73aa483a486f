// The one-time code while the package installs (the actions MossgateHandOverEnrollment,
// MossgateEnroll and their rollback and commit, msi_actions.cpp):
//
//   auto needed = planEnrollment("ONE-TIME-CODE", "front desk", false);   // immediate: whether
//                                                // there is anything to do
//   const Options& options = given<Options>();
//   Status tried = enrollAtInstall(EnrollData{"ONE-TIME-CODE", "front desk", false}, options);
//       // deferred: tried once; refused: an error (the installation is undone); no
//       // server: the code waits for the service
//   Status undone = undoEnrollAtInstall(options);   // rollback: device.json and the waiting
//                                                   // code as before
//   Status forgotten = forgetEnrollUndo(options);   // commit: the record of how they were goes
//
// The code never passes through the installer's tables: the immediate action hands it to
// the deferred one through a key only SYSTEM may read (platform/sealed_handover.h), and
// the deferred actions' data names only the install folder, that key and the mode.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "client/options.h"
#include "core/result.h"

namespace mossgate::client {

inline constexpr std::string_view kAliasNeedsCode =
    "ALIAS is sent to the management server with the one-time code: give ENROLLCODE as well, or set "
    "the alias of an enrolled device with mossgate-client.exe set-alias -alias NAME";
inline constexpr std::string_view kAliasIgnored =
    "ALIAS without ENROLLCODE is ignored by an upgrade or repair: set the alias with set-alias";
inline constexpr std::string_view kCodeIgnored =
    "device.json is in place: ENROLLCODE is ignored (an upgrade or repair keeps the device's "
    "enrollment)";
inline constexpr std::string_view kEnrolledAtInstall = "the device is enrolled";
inline constexpr std::string_view kCodeWaits =
    "the one-time code waits for the management server; the client service enrolls when it reaches it: ";
inline constexpr std::string_view kInstallUndone =
    "the one-time code was refused, the installation is undone: ";

// True when a code is to be handed to the deferred action. An alias without a code is
// refused on a first install (the device would get no alias, silently) and ignored, with a
// log line, by an upgrade or repair (`maintenance`).
core::Result<bool> planEnrollment(std::string_view code, std::string_view alias, bool maintenance);

// The deferred actions' data: "<install folder>\n<handover name>\n<install|maintenance>".
struct EnrollActionData {
  std::filesystem::path installDir;
  std::string handover;
  bool maintenance = false;
};
std::string formatEnrollActionData(const EnrollActionData& data);
core::Result<EnrollActionData> parseEnrollActionData(std::string_view text);

struct EnrollData {
  std::string code;
  std::string alias;
  bool maintenance = false;
};

// With `options` as installed (installedOptions). A maintenance run with device.json in
// place enrolls nothing. Otherwise the state directory is prepared and the code sent
// once: refused, the error; the server out of reach (enroll.h: serverUnreachable), the
// code and alias wait in the pending file and the service enrolls. What was there before
// is recorded first, so that undoEnrollAtInstall can put it back.
core::Status enrollAtInstall(const EnrollData& data, Options options);
core::Status undoEnrollAtInstall(const Options& options);
core::Status forgetEnrollUndo(const Options& options);

}  // namespace mossgate::client
