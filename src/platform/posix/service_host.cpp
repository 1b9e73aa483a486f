// The service host on Linux: systemd. A stop request is SIGTERM; the running report is
// READY=1 and the stopping report STOPPING=1 on the datagram socket NOTIFY_SOCKET names.
#include "platform/service_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/posix/unique_fd.h"
#include "platform/system_info.h"

namespace mossgate::platform {

namespace {

constexpr const char* kNotStartedByManager =
    "not started by the service manager: \"service\" runs under systemd (install it with "
    "install-service); in a console, use \"run\"";

std::atomic<int> gSignalPipe{-1};

void onTerminate(int) {
  int fd = gSignalPipe.load();
  if (fd >= 0) {
    char byte = 'T';
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
}

// One datagram to systemd; a lost one is not fatal to the service, so failures pass.
void notify(const std::string& socketPath, const std::string& message) {
  if (socketPath.empty() || socketPath.size() >= sizeof(sockaddr_un::sun_path)) return;
  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // the abstract namespace
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
  ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
           length);
}

}  // namespace

core::Result<ServiceExit> hostService(const std::string& /*name*/, const ServiceHooks& hooks) {
  std::string notifySocket = environmentVariable("NOTIFY_SOCKET").value_or("");
  if (notifySocket.empty() && environmentVariable("INVOCATION_ID").value_or("").empty()) {
    return core::Error(kNotStartedByManager);
  }

  // SIGTERM may arrive on any thread: the handler only writes to a pipe, and a thread of
  // ours turns that into the stop request.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return core::Error(std::string("pipe: ") + std::strerror(errno));
  }
  posix::UniqueFd signalRead(fds[0]), signalWrite(fds[1]);
  gSignalPipe = fds[1];
  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ::sigaction(SIGTERM, &action, &previous);

  std::atomic<bool> ending{false};
  std::thread watcher([&] {
    pollfd wait{fds[0], POLLIN, 0};
    while (!ending) {
      if (::poll(&wait, 1, 200) <= 0) continue;
      char bytes[16];
      if (::read(fds[0], bytes, sizeof bytes) > 0) hooks.onControl(kControlStop);
    }
  });

  ServiceExit exit = hooks.execute([&](const ServiceStatus& status) {
    if (status.state == kServiceRunning) notify(notifySocket, "READY=1");
    if (status.state == kServiceStopPending) notify(notifySocket, "STOPPING=1");
  });

  ending = true;
  watcher.join();
  ::sigaction(SIGTERM, &previous, nullptr);
  gSignalPipe = -1;
  return exit;
}

}  // namespace mossgate::platform
