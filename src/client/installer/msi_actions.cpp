// The entry points of the package's custom actions (mossgate-msi-actions.dll; exported
// by msi_actions.def). Each runs as a deferred action with the system's rights; its data
// is what the package set for it.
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

unsigned MossgateRestoreServices(unsigned long handle) {
  return runInstallerAction(handle, [](const InstallerSession& session) -> Status {
    mossgate::client::restoreProduct(mossgate::core::pathFromText(session.actionData()));
    return {};
  });
}

}  // extern "C"
