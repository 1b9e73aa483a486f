// The entry points of the package's custom actions (mossgate-msi-actions.dll; exported
// by msi_actions.def). Each runs as a deferred action with the system's rights; its data
// is what the package set for it.
#include <filesystem>
#include <string>

#include "client/installer/product_setup.h"
#include "core/path_text.h"
#include "platform/installer_session.h"

using mossgate::core::Status;
using mossgate::platform::InstallerSession;
using mossgate::platform::runInstallerAction;

extern "C" {

unsigned MossgateStopServices(unsigned long handle) {
  return runInstallerAction(handle, [](const InstallerSession&) { return mossgate::client::stopServices(); });
}

unsigned MossgateEnroll(unsigned long handle) {
  return runInstallerAction(handle, [](const InstallerSession& session) -> Status {
    auto data = mossgate::client::parseEnrollData(session.actionData());
    if (!data.ok()) return data.error();
    return mossgate::client::enrollAtInstall(*data);
  });
}

unsigned MossgateSetUp(unsigned long handle) {
  return runInstallerAction(handle, [](const InstallerSession& session) {
    return mossgate::client::setUpProduct(mossgate::core::pathFromText(session.actionData()));
  });
}

unsigned MossgateRemove(unsigned long handle) {
  return runInstallerAction(handle, [](const InstallerSession& session) {
    return mossgate::client::removeProduct(mossgate::core::pathFromText(session.actionData()));
  });
}

// Rollback actions: they log what they cannot undo and never fail.
unsigned MossgateUndoSetUp(unsigned long handle) {
  return runInstallerAction(handle, [](const InstallerSession&) -> Status {
    mossgate::client::undoSetUp();
    return {};
  });
}

// Windows puts the installed version's files back before this runs. Wine's rollback
// instead removes the failed version as a removal does, the files the two share included:
// the installed version, whose program is then missing, is installed again from the
// package Windows keeps of it, which sets its services up itself.
unsigned MossgateRestoreServices(unsigned long handle) {
  return runInstallerAction(handle, [](const InstallerSession& session) -> Status {
    auto data = mossgate::client::parseRestoreData(session.actionData());
    if (!data.ok()) {
      session.log("rollback: " + data.error().message());
      return {};
    }
    std::error_code ec;
    std::filesystem::path program = data->installDir / std::string(mossgate::client::kClientExecutable);
    if (!data->previousProduct.empty() && !std::filesystem::exists(program, ec)) {
      session.log("rollback: the program of " + data->previousProduct + " is missing: installing it again");
      Status again = mossgate::platform::reinstallProduct(data->previousProduct);
      if (again.ok()) return {};
      session.log("rollback: " + again.error().message());
    }
    mossgate::client::restoreProduct(data->installDir);
    return {};
  });
}

}  // extern "C"
