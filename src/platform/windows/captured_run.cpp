#include "platform/captured_run.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/path_text.h"
#include "core/scope_exit.h"
#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/windows/kill_on_close_job.h"
#include "platform/windows/scoped_handle.h"
#include "platform/windows/text.h"

namespace mossgate::platform {

namespace {

using windows::errorText;
using windows::ScopedHandle;
using windows::widen;

ScopedHandle manualEvent() { return ScopedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

}  // namespace

core::Result<CapturedRun> runCaptured(const core::Context& ctx, const std::filesystem::path& program,
                                      const std::vector<std::string>& args,
                                      const CaptureOptions& options) {
  if (ctx.done()) {
    CapturedRun never;
    never.ended = ctx.err();
    return never;
  }
  std::wstring commandLine = widen(windowsCommandLine(core::pathText(program), args));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ScopedHandle inRead, inWrite, outRead, outWrite, nul;
  // A buffer that holds the whole input, so that writing it never waits for the reader.
  DWORD inSize = static_cast<DWORD>(std::max<std::size_t>(options.input.size() + 1, 65536));
  if (!CreatePipe(inRead.out(), inWrite.out(), &inherit, inSize) ||
      !CreatePipe(outRead.out(), outWrite.out(), &inherit, 65536)) {
    return core::Error(errorText("pipe", GetLastError()));
  }
  SetHandleInformation(inWrite.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
  HANDLE errorHandle = outWrite.get();
  if (!options.withErrors) {
    nul.reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr));
    if (!nul) return core::Error(errorText("open NUL", GetLastError()));
    errorHandle = nul.get();
  }

  // Only the three standard handles are inherited.
  HANDLE inherited[3] = {inRead.get(), outWrite.get(), nul.get()};
  DWORD inheritedCount = options.withErrors ? 2 : 3;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attributeBuffer(size, '\0');
  auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 inheritedCount * sizeof(HANDLE), nullptr, nullptr)) {
    return core::Error(errorText("process attributes", GetLastError()));
  }
  core::ScopeExit deleteAttributes{[attributes] { DeleteProcThreadAttributeList(attributes); }};

  auto made = windows::makeKillOnCloseJob();
  if (!made.ok()) return made.error();
  ScopedHandle job = std::move(*made);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  if (options.hideWindow) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
  }
  startup.StartupInfo.hStdInput = inRead.get();
  startup.StartupInfo.hStdOutput = outWrite.get();
  startup.StartupInfo.hStdError = errorHandle;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so that nothing it starts escapes the job.
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                      nullptr, &startup.StartupInfo, &info)) {
    return core::Error(errorText("start " + core::pathText(program), GetLastError()));
  }
  ScopedHandle process(info.hProcess), thread(info.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    DWORD code = GetLastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return core::Error(errorText("job object", code));
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD code = GetLastError();
    TerminateJobObject(job.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return core::Error(errorText("resume " + core::pathText(program), code));
  }
  inRead.reset();
  outWrite.reset();
  nul.reset();

  std::string_view pending = options.input;
  while (!pending.empty()) {
    DWORD written = 0;
    if (!WriteFile(inWrite.get(), pending.data(), static_cast<DWORD>(pending.size()), &written,
                   nullptr)) {
      break;  // the program closed its input
    }
    pending.remove_prefix(written);
  }
  inWrite.reset();

  // The reading below blocks; what ends it is the end of the job: the watcher ends the
  // job when the program exits or the context is cancelled, and with the job every
  // process that could hold the pipe's write end. One that escaped the job (a process
  // elsewhere that inherited the pipe) is not waited for past the grace: the read is
  // then cancelled.
  ScopedHandle cancelled = manualEvent(), readEnded = manualEvent(), reader;
  if (!cancelled || !readEnded ||
      !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), reader.out(),
                       THREAD_TERMINATE, FALSE, 0)) {
    DWORD code = GetLastError();
    TerminateJobObject(job.get(), 1);
    return core::Error(errorText("watch " + core::pathText(program), code));
  }
  auto stop = ctx.onCancel([event = cancelled.get()] { SetEvent(event); });
  std::atomic<bool> givenUp{false};
  bool wasCancelled = false;
  std::thread watcher([&] {
    HANDLE ends[2] = {process.get(), cancelled.get()};
    wasCancelled = WaitForMultipleObjects(2, ends, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
    // What the program started ends with it.
    TerminateJobObject(job.get(), 1);
    if (WaitForSingleObject(readEnded.get(), static_cast<DWORD>(kCapturedOutputGrace.count())) ==
        WAIT_TIMEOUT) {
      givenUp = true;
      // Again until it takes: the reader may be between two reads at the first attempt.
      do {
        CancelSynchronousIo(reader.get());
      } while (WaitForSingleObject(readEnded.get(), 20) == WAIT_TIMEOUT);
    }
  });

  CapturedRun run;
  while (!givenUp) {
    char buffer[16384];
    DWORD n = 0;
    // Fails with ERROR_BROKEN_PIPE once every writer has gone.
    if (!ReadFile(outRead.get(), buffer, sizeof buffer, &n, nullptr)) break;
    run.output.append(buffer, n);
  }
  SetEvent(readEnded.get());
  watcher.join();
  WaitForSingleObject(process.get(), INFINITE);

  DWORD code = 0;
  if (wasCancelled) {
    run.ended = ctx.err();
  } else if (!GetExitCodeProcess(process.get(), &code)) {
    run.ended = core::Error(errorText("wait", GetLastError()));
  } else {
    run.exitCode = static_cast<int>(code);
    if (code != 0) run.ended = exitStatusError(static_cast<long>(code));
  }
  return run;
}

}  // namespace mossgate::platform
