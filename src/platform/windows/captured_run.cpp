#include "platform/captured_run.h"

#include <windows.h>

#include <algorithm>
#include <optional>

#include "core/at_exit.h"
#include "core/path_text.h"
#include "platform/command_line.h"
#include "platform/windows/text.h"

namespace mossgate::platform {

namespace {

using windows::errorText;
using windows::widen;
using Clock = std::chrono::steady_clock;

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

// Appends what the pipe holds now; false once every writer has gone.
bool readAvailable(HANDLE pipe, std::string& output) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
  while (available > 0) {
    char buffer[16384];
    DWORD n = 0;
    if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr)) {
      return false;
    }
    output.append(buffer, n);
    available -= std::min(available, n);
  }
  return true;
}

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
  Handle inRead, inWrite, outRead, outWrite, nul;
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
    *nul.out() = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    if (nul.get() == nullptr || nul.get() == INVALID_HANDLE_VALUE) {
      return core::Error(errorText("open NUL", GetLastError()));
    }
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
  core::AtExit deleteAttributes{[attributes] { DeleteProcThreadAttributeList(attributes); }};

  Handle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job.get() == nullptr ||
      !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return core::Error(errorText("job object", GetLastError()));
  }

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
  Handle process(info.hProcess), thread(info.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    DWORD code = GetLastError();
    TerminateProcess(process.get(), 1);
    return core::Error(errorText("job object", code));
  }
  ResumeThread(thread.get());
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

  CapturedRun run;
  bool cancelled = false;
  {
    HANDLE jobHandle = job.get();
    auto stop = ctx.onCancel([jobHandle] { TerminateJobObject(jobHandle, 1); });
    // Anonymous pipes have no waitable reads: the output is taken in small steps while
    // waiting for the process.
    bool open = true;
    while (WaitForSingleObject(process.get(), 20) == WAIT_TIMEOUT) {
      if (open) open = readAvailable(outRead.get(), run.output);
    }
    cancelled = ctx.done();
  }
  // What the program started ends with it.
  TerminateJobObject(job.get(), 1);
  auto graceEnd = Clock::now() + kCapturedOutputGrace;
  while (readAvailable(outRead.get(), run.output) && Clock::now() < graceEnd) Sleep(20);

  DWORD code = 0;
  if (cancelled) {
    run.ended = ctx.err();
  } else if (!GetExitCodeProcess(process.get(), &code)) {
    run.ended = core::Error(errorText("wait", GetLastError()));
  } else {
    run.exitCode = static_cast<int>(code);
    if (code != 0) run.ended = core::Error("exit status " + std::to_string(code));
  }
  return run;
}

}  // namespace mossgate::platform
