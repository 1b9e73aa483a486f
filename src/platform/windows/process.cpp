#include "platform/process.h"

#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <mutex>
#include <optional>

#include "core/path_text.h"
#include "platform/command_line.h"
#include "platform/windows/text.h"

namespace mossgate::platform {

namespace {

using windows::errorText;
using windows::widen;

// A job object that kills its processes when its last handle closes; nothing on failure.
HANDLE makeKillOnCloseJob(HANDLE process) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
      !AssignProcessToJobObject(job, process)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// Looks at a process handle on the loop's timer until the process has ended.
class ExitWatch : public std::enable_shared_from_this<ExitWatch> {
 public:
  ExitWatch(boost::asio::io_context& loop, HANDLE process, std::function<void()> ended)
      : timer_(loop), process_(process), ended_(std::move(ended)) {}
  ~ExitWatch() {
    if (process_ != nullptr) CloseHandle(process_);
  }

  void look() {
    // Without a handle of its own the watch cannot look: it reports the end at once,
    // and wait() then blocks until the end, as before the watch existed.
    if (process_ == nullptr || WaitForSingleObject(process_, 0) != WAIT_TIMEOUT) {
      ended_();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(250));
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
      self->look();
    });
  }

 private:
  boost::asio::steady_timer timer_;
  HANDLE process_;
  std::function<void()> ended_;
};

class WindowsChild final : public Child {
 public:
  WindowsChild(HANDLE process, DWORD pid, HANDLE job) : process_(process), pid_(pid), job_(job) {}
  ~WindowsChild() override {
    terminate();
    static_cast<void>(wait());
    releaseTie();
    CloseHandle(process_);
  }

  long id() const override { return static_cast<long>(pid_); }

  core::Status wait() override {
    std::lock_guard lock(waitMu_);
    if (outcome_) return *outcome_;
    DWORD code = 0;
    if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process_, &code)) {
      outcome_ = core::Status(core::Error(errorText("wait", GetLastError())));
    } else if (code == 0) {
      outcome_ = core::Status();
    } else {
      outcome_ = core::Status(core::Error("exit status " + std::to_string(code)));
    }
    return *outcome_;
  }

  // Waiting on the handle through the loop (asio's object_handle, RegisterWaitForSingleObject)
  // would take a wait thread of the system's thread pool; a look every 250 ms on the
  // loop's timer takes none.
  void onExit(boost::asio::io_context& loop, std::function<void()> ended) override {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), process_, GetCurrentProcess(), &copy,
                         SYNCHRONIZE, FALSE, 0)) {
      copy = nullptr;
    }
    auto watch = std::make_shared<ExitWatch>(loop, copy, std::move(ended));
    boost::asio::post(loop, [watch] { watch->look(); });
  }

  void terminate() override { TerminateProcess(process_, 1); }

  void releaseTie() override {
    std::lock_guard lock(jobMu_);
    if (job_ != nullptr) {
      CloseHandle(job_);
      job_ = nullptr;
    }
  }

 private:
  HANDLE process_;
  DWORD pid_;
  std::mutex jobMu_;
  HANDLE job_;
  std::mutex waitMu_;
  std::optional<core::Status> outcome_;
};

}  // namespace

core::Result<std::shared_ptr<Child>> startHidden(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 ChildTie tie) {
  std::wstring commandLine = widen(windowsCommandLine(core::pathText(program), args));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return core::Error(errorText("open NUL", GetLastError()));

  // Only the null device is inherited, not every inheritable handle of the agent.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attributeBuffer(size, '\0');
  auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &nul,
                                 sizeof nul, nullptr, nullptr)) {
    DWORD code = GetLastError();
    CloseHandle(nul);
    return core::Error(errorText("process attributes", code));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul;
  startup.StartupInfo.hStdOutput = nul;
  startup.StartupInfo.hStdError = nul;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                &startup.StartupInfo, &info);
  DWORD code = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  CloseHandle(nul);
  if (!started) return core::Error(errorText("start " + core::pathText(program), code));
  CloseHandle(info.hThread);
  HANDLE job = tie == ChildTie::kDiesWithAgent ? makeKillOnCloseJob(info.hProcess) : nullptr;
  return std::shared_ptr<Child>(std::make_shared<WindowsChild>(info.hProcess, info.dwProcessId, job));
}

}  // namespace mossgate::platform
