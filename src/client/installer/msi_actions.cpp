// The entry points of the package's custom actions (mossgate-msi-actions.dll; exported
// by msi_actions.def). MossgateHandOverEnrollment runs as an immediate action, as the
// installing administrator; the others run deferred (or as the rollback or commit of
// one), with the system's rights; their data is what the package, or the immediate
// action, set for them.
#include <filesystem>
#include <string>

#include "client/api/pending_enrollment.h"
#include "client/installer/install_enrollment.h"
#include "client/installer/product_setup.h"
#include "core/json.h"
#include "core/path_text.h"
#include "core/text.h"
#include "platform/installer_session.h"
#include "platform/sealed_handover.h"

using mossgate::core::Status;
using mossgate::platform::InstallerSession;
using mossgate::platform::runInstallerAction;
namespace client = mossgate::client;

namespace {

// The properties of the command line, and those the deferred actions read their data from.
constexpr std::string_view kCodeProperty = "ENROLLCODE";
constexpr std::string_view kAliasProperty = "ALIAS";
constexpr std::string_view kEnrollActions[] = {"MossgateEnroll", "MossgateEnrollRollback",
                                               "MossgateEnrollCommit"};

mossgate::core::Result<client::EnrollActionData> enrollActionData(const InstallerSession& session) {
  return client::parseEnrollActionData(session.actionData());
}

}  // namespace

extern "C" {

unsigned MossgateStopServices(unsigned long handle) {
  return runInstallerAction(handle, [](const InstallerSession&) { return client::stopServices(); });
}

// The code goes from the property to a seal only SYSTEM may open, and the property is
// emptied: what the deferred actions' data carries, and what Windows Installer (or Wine,
// which prints that data and ignores MsiHiddenProperties) may log, holds no code.
unsigned MossgateHandOverEnrollment(unsigned long handle) {
  return runInstallerAction(handle, [](const InstallerSession& session) -> Status {
    client::PendingEnrollment given{
        std::string(mossgate::core::trimSpace(session.property(kCodeProperty))),
        std::string(mossgate::core::trimSpace(session.property(kAliasProperty)))};
    const bool maintenance =
        !session.property("Installed").empty() || !session.property("WIX_UPGRADE_DETECTED").empty();
    if (Status cleared = session.setProperty(kCodeProperty, ""); !cleared.ok()) return cleared;
    auto plan = client::planEnrollment(given.code, given.alias, maintenance);
    if (!plan.ok()) return plan.error();
    if (!*plan) return {};
    auto sealed = mossgate::platform::sealForSystem(mossgate::core::json::encode(given));
    if (!sealed.ok()) return sealed.error();
    client::EnrollActionData data{mossgate::core::pathFromText(session.property("INSTALLDIR")), *sealed,
                                  maintenance};
    for (std::string_view action : kEnrollActions) {
      if (Status set = session.setProperty(action, client::formatEnrollActionData(data)); !set.ok()) {
        mossgate::platform::removeSeal(*sealed);
        return set;
      }
    }
    return {};
  });
}

unsigned MossgateEnroll(unsigned long handle) {
  return runInstallerAction(handle, [](const InstallerSession& session) -> Status {
    auto data = enrollActionData(session);
    if (!data.ok()) return data.error();
    auto sealed = mossgate::platform::openSeal(data->handover);
    if (!sealed.ok()) return sealed.error();
    client::PendingEnrollment given;
    if (Status read = mossgate::core::json::decode(*sealed, given); !read.ok()) return read;
    return client::enrollAtInstall({given.code, given.alias, data->maintenance},
                                   client::installedOptions(data->installDir));
  });
}

unsigned MossgateEnrollRollback(unsigned long handle) {
  return runInstallerAction(handle, [](const InstallerSession& session) -> Status {
    auto data = enrollActionData(session);
    if (!data.ok()) return data.error();
    mossgate::platform::removeSeal(data->handover);
    return client::undoEnrollAtInstall(client::installedOptions(data->installDir));
  });
}

unsigned MossgateEnrollCommit(unsigned long handle) {
  return runInstallerAction(handle, [](const InstallerSession& session) -> Status {
    auto data = enrollActionData(session);
    if (!data.ok()) return data.error();
    return client::forgetEnrollUndo(client::installedOptions(data->installDir));
  });
}

unsigned MossgateSetUp(unsigned long handle) {
  return runInstallerAction(handle, [](const InstallerSession& session) {
    return client::setUpProduct(mossgate::core::pathFromText(session.actionData()));
  });
}

unsigned MossgateRemove(unsigned long handle) {
  return runInstallerAction(handle, [](const InstallerSession& session) {
    return client::removeProduct(mossgate::core::pathFromText(session.actionData()));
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
      session.log("rollback: the program of " + data->previousProduct +
                  " is missing: installing it again");
      Status again = mossgate::platform::reinstallProduct(data->previousProduct);
      if (again.ok()) return {};
      session.log("rollback: " + again.error().message());
    }
    mossgate::client::restoreProduct(data->installDir);
    return {};
  });
}

}  // extern "C"
