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

// Data: "<install folder>\n<product code of the version installed before>". Windows puts
// that version's files back before this runs. Wine's rollback instead removes the failed
// version like a removal, the files they share included: the installed version, whose
// program is then missing, is installed again from the package Windows keeps of it, which
// sets up its services itself.
unsigned MossgateRestoreServices(unsigned long handle) {
  return runInstallerAction(handle, [](const InstallerSession& session) -> Status {
    std::string data = session.actionData();
    std::size_t newline = data.find('\n');
    std::string product = newline == std::string::npos ? "" : data.substr(newline + 1);
    product = product.substr(0, product.find(';'));  // the first of several
    std::filesystem::path installDir = mossgate::core::pathFromText(data.substr(0, newline));
    std::error_code ec;
    if (!product.empty() && !std::filesystem::exists(installDir / std::string(mossgate::client::kClientExecutable), ec)) {
      session.log("rollback: the program of " + product + " is missing: installing it again");
      Status again = mossgate::platform::reinstallProduct(product);
      if (again.ok()) return {};
      session.log("rollback: " + again.error().message());
    }
    mossgate::client::restoreProduct(installDir);
    return {};
  });
}

}  // extern "C"
