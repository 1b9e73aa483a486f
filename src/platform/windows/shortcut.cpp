/*
 * Finds the Start menu folder shared by all users and writes shell link files through COM.
 * Creating a link starts COM on the calling thread, fills in a shell link object, then asks that
 * same object for its file interface to save it. Small scope guards release the interfaces and COM
 * on every return, in reverse order of declaration.
 */
#include "platform/shortcut.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "core/path_text.h"
#include "platform/windows/text.h"

namespace mossgate::platform {

namespace {

core::Error comError(const std::string& what, HRESULT result) {
  return core::Error(windows::errorText(what, static_cast<DWORD>(result)));
}

// Holds one COM reference. It must be declared after the COM guard, so that Release runs before
// CoUninitialize.
template <typename T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p != nullptr) p->Release();
  }
};

}  // namespace

// The shell allocates the folder text; it is copied into the path before being freed.
core::Result<std::filesystem::path> commonProgramsFolder() {
  PWSTR folder = nullptr;
  HRESULT result = SHGetKnownFolderPath(FOLDERID_CommonPrograms, 0, nullptr, &folder);
  if (FAILED(result)) return comError("the Start menu folder", result);
  std::filesystem::path path(folder);
  CoTaskMemFree(folder);
  return path;
}

core::Status createShortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                            const std::string& arguments, const std::string& description) {
  // The caller's thread may have COM already, in either model: then it is used as it is.
  HRESULT initialized = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // Each successful CoInitializeEx needs its own CoUninitialize, even when it only reports that
  // COM was already running (S_FALSE). A thread in the other model gives a failure code, and then
  // nothing is owed.
  struct Uninitialize {
    bool owned;
    ~Uninitialize() {
      if (owned) CoUninitialize();
    }
  } uninitialize{SUCCEEDED(initialized)};

  Released<IShellLinkW> shell;
  HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                    reinterpret_cast<void**>(&shell.p));
  if (FAILED(result)) return comError("shortcut " + core::pathText(link), result);
  std::wstring wideTarget = target.wstring();
  shell.p->SetPath(wideTarget.c_str());
  shell.p->SetArguments(windows::widen(arguments).c_str());
  shell.p->SetDescription(windows::widen(description).c_str());
  shell.p->SetWorkingDirectory(target.parent_path().wstring().c_str());
  // Index 0 picks the first icon inside the target itself.
  shell.p->SetIconLocation(wideTarget.c_str(), 0);
  Released<IPersistFile> file;
  result = shell.p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p));
  // `result` carries over from the query, so one check below covers both a missing interface and a
  // failed save.
  if (SUCCEEDED(result)) result = file.p->Save(link.wstring().c_str(), TRUE);
  if (FAILED(result)) return comError("save " + core::pathText(link), result);
  return {};
}

}  // namespace mossgate::platform
