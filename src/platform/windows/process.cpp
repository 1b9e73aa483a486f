#include "platform/process.h"

#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <mutex>
#include <optional>

#include "core/loop_timer.h"
#include "core/path_text.h"
#include "platform/command_line.h"
#include "platform/windows/child_start.h"
#include "platform/windows/kill_on_close_job.h"
#include "platform/windows/scoped_handle.h"
#include "platform/windows/text.h"

namespace mossgate::platform {

namespace {

using windows::errorText;
using windows::makeKillOnCloseJob;
using windows::narrow;
using windows::ScopedHandle;
using windows::widen;

// Looks at a process handle on a loop timer until the process has ended.
class ExitWatch : public std::enable_shared_from_this<ExitWatch> {
 public:
  ExitWatch(boost::asio::io_context& loop, std::shared_ptr<core::Clock> clock, ScopedHandle process,
            std::function<void()> ended)
      : timer_(loop, std::move(clock)), process_(std::move(process)), ended_(std::move(ended)) {}

  void look() {
    // Without a handle of its own the watch cannot look: it reports the end at once,
    // and wait() then blocks until the end, as before the watch existed.
    if (!process_ || WaitForSingleObject(process_.get(), 0) != WAIT_TIMEOUT) {
      ended_();
      return;
    }
    // The timer's call holds the watch, as the watch holds the timer: the two go
    // together once the process has ended and nothing is set again.
    timer_.expiresAfter(std::chrono::milliseconds(250), [self = shared_from_this()] { self->look(); });
  }

 private:
  core::LoopTimer timer_;
  ScopedHandle process_;
  std::function<void()> ended_;
};

class WindowsChild final : public Child {
 public:
  WindowsChild(ScopedHandle process, DWORD pid, ScopedHandle job)
      : process_(std::move(process)), pid_(pid), job_(std::move(job)) {}
  ~WindowsChild() override {
    terminate();
    static_cast<void>(wait());
  }

  long id() const override { return static_cast<long>(pid_); }

  core::Status wait() override {
    std::lock_guard lock(waitMu_);
    if (outcome_) return *outcome_;
    DWORD code = 0;
    if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process_.get(), &code)) {
      outcome_ = core::Status(core::Error(errorText("wait", GetLastError())));
    } else if (code == 0) {
      outcome_ = core::Status();
    } else {
      outcome_ = core::Status(exitStatusError(static_cast<long>(code)));
    }
    return *outcome_;
  }

  // Waiting on the handle through the loop (asio's object_handle, RegisterWaitForSingleObject)
  // would take a wait thread of the system's thread pool; a look every 250 ms on the
  // loop's timer takes none.
  void onExit(boost::asio::io_context& loop, std::shared_ptr<core::Clock> clock,
              std::function<void()> ended) override {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), process_.get(), GetCurrentProcess(), &copy, SYNCHRONIZE,
                         FALSE, 0)) {
      copy = nullptr;
    }
    auto watch =
        std::make_shared<ExitWatch>(loop, std::move(clock), ScopedHandle(copy), std::move(ended));
    boost::asio::post(loop, [watch] { watch->look(); });
  }

  void terminate() override { TerminateProcess(process_.get(), 1); }

  void releaseTie() override {
    std::lock_guard lock(jobMu_);
    job_.reset();
  }

 private:
  ScopedHandle process_;
  DWORD pid_;
  std::mutex jobMu_;
  ScopedHandle job_;
  std::mutex waitMu_;
  std::optional<core::Status> outcome_;
};

}  // namespace

namespace windows {

std::wstring environmentBlock(ChildEnvironment environment) {
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  if (strings == nullptr) return std::wstring(2, L'\0');
  for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
    std::wstring_view text(entry);
    // Entries such as "=C:=C:\dir" (a drive's directory) begin with "=" and stay.
    std::size_t equals = text.find(L'=', 1);
    if (environment == ChildEnvironment::kWithoutProxyVariables &&
        isProxyVariable(narrow(text.substr(0, equals)))) {
      continue;
    }
    block.append(text);
    block.push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

core::Result<std::shared_ptr<Child>> startHiddenWith(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args, ChildTie tie,
                                                     AssignToJob assign, ChildEnvironment environment) {
  std::wstring commandLine = widen(windowsCommandLine(core::pathText(program), args));

  ScopedHandle job;
  if (tie == ChildTie::kDiesWithAgent) {
    auto made = makeKillOnCloseJob();
    if (!made.ok()) return made.error();
    job = std::move(*made);
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ScopedHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nul) return core::Error(errorText("open NUL", GetLastError()));

  // Only the null device is inherited, not every inheritable handle of the agent.
  HANDLE inherited = nul.get();
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attributeBuffer(size, '\0');
  auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return core::Error(errorText("process attributes", GetLastError()));
  }
  BOOL listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                          sizeof inherited, nullptr, nullptr);
  DWORD code = GetLastError();
  PROCESS_INFORMATION info{};
  BOOL started = FALSE;
  if (listed) {
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul.get();
    startup.StartupInfo.hStdOutput = nul.get();
    startup.StartupInfo.hStdError = nul.get();
    startup.lpAttributeList = attributes;
    // Suspended until it is in the job: nothing it runs, and nothing it starts, is
    // ever outside it.
    DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | (job ? CREATE_SUSPENDED : 0);
    std::wstring ownEnvironment;
    if (environment != ChildEnvironment::kInherited) {
      ownEnvironment = environmentBlock(environment);
      flags |= CREATE_UNICODE_ENVIRONMENT;
    }
    started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                             ownEnvironment.empty() ? nullptr : ownEnvironment.data(), nullptr,
                             &startup.StartupInfo, &info);
    code = GetLastError();
  }
  DeleteProcThreadAttributeList(attributes);
  if (!listed) return core::Error(errorText("process attributes", code));
  if (!started) return core::Error(errorText("start " + core::pathText(program), code));
  ScopedHandle process(info.hProcess), thread(info.hThread);

  if (job) {
    if (!assign(job.get(), process.get())) {
      code = GetLastError();
      // Never resumed, it has run nothing of its own; it must not run on untied.
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
      return core::Error(errorText("tie " + core::pathText(program) + " to the agent's job", code));
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      code = GetLastError();
      TerminateJobObject(job.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
      return core::Error(errorText("resume " + core::pathText(program), code));
    }
  }
  return std::shared_ptr<Child>(
      std::make_shared<WindowsChild>(std::move(process), info.dwProcessId, std::move(job)));
}

}  // namespace windows

core::Result<std::shared_ptr<Child>> startHidden(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, ChildTie tie,
                                                 ChildEnvironment environment) {
  return windows::startHiddenWith(program, args, tie, &AssignProcessToJobObject, environment);
}

}  // namespace mossgate::platform
