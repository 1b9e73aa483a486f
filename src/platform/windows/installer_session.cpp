#include "platform/installer_session.h"

#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <string>

#include "core/log.h"
#include "platform/windows/text.h"

namespace mossgate::platform {

namespace {

class MsiSession final : public InstallerSession {
 public:
  explicit MsiSession(MSIHANDLE handle) : handle_(handle) {}

  std::string actionData() const override { return property("CustomActionData"); }

  std::string property(std::string_view name) const override {
    const std::wstring wide = windows::widen(name);
    wchar_t none[1] = L"";
    DWORD size = 0;
    if (MsiGetPropertyW(handle_, wide.c_str(), none, &size) != ERROR_MORE_DATA) return "";
    std::wstring value(size + 1, L'\0');
    size = static_cast<DWORD>(value.size());
    if (MsiGetPropertyW(handle_, wide.c_str(), value.data(), &size) != ERROR_SUCCESS) return "";
    value.resize(size);
    return windows::narrow(value);
  }

  core::Status setProperty(std::string_view name, std::string_view value) const override {
    UINT set = MsiSetPropertyW(handle_, windows::widen(name).c_str(), windows::widen(value).c_str());
    if (set != ERROR_SUCCESS)
      return core::Error(windows::errorText("set the property " + std::string(name), set));
    return {};
  }

  void log(std::string_view line) const override { message(INSTALLMESSAGE_INFO, line); }

  void error(std::string_view text) const {
    message(static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), text);
  }

 private:
  // Field 0 is the record's template; "[1]" shows field 1 as it is, brackets and all.
  void message(INSTALLMESSAGE kind, std::string_view text) const {
    MSIHANDLE record = MsiCreateRecord(1);
    MsiRecordSetStringW(record, 0, L"[1]");
    MsiRecordSetStringW(record, 1, windows::widen(text).c_str());
    MsiProcessMessage(handle_, kind, record);
    MsiCloseHandle(record);
  }

  MSIHANDLE handle_;
};

}  // namespace

unsigned runInstallerAction(unsigned long handle,
                            const std::function<core::Status(const InstallerSession&)>& action) {
  MsiSession session(handle);
  core::setLogCopy([&session](std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    session.log(line);
  });
  core::Status outcome = action(session);
  // The log copy refers to the local session, so it has to be removed before that goes out of
  // scope.
  core::setLogCopy(nullptr);
  if (outcome.ok()) return ERROR_SUCCESS;
  session.error(outcome.error().message());
  return ERROR_INSTALL_FAILURE;
}

core::Status reinstallProduct(const std::string& productCode) {
  MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr);
  DWORD mode = REINSTALLMODE_FILEMISSING | REINSTALLMODE_FILEOLDERVERSION | REINSTALLMODE_MACHINEDATA |
               REINSTALLMODE_SHORTCUT;
  UINT status = MsiReinstallProductW(windows::widen(productCode).c_str(), mode);
  if (status != ERROR_SUCCESS)
    return core::Error("reinstalling " + productCode + " failed: " + std::to_string(status));
  return {};
}

}  // namespace mossgate::platform
