#include "platform/posix/https_connections.h"

#include <poll.h>

#include <algorithm>

namespace mossgate::platform::posix {

namespace {

// Idle connections kept per thread; the agent's loops each ask one server.
constexpr std::size_t kIdleConnections = 8;

// Servers and proxies commonly close idle connections after two minutes; one kept
// longer would mostly fail its next request.
constexpr auto kMaxIdle = std::chrono::seconds(118);

// An idle connection has nothing to read; anything readable (the server's close, an
// alert, stray bytes) means it cannot carry another request.
bool stillOpen(HttpsConnection& connection) {
  auto& socket = connection.stream->next_layer();
  if (!socket.is_open()) return false;
  pollfd check{socket.native_handle(), POLLIN, 0};
  return ::poll(&check, 1, 0) == 0;
}

}  // namespace

ThreadConnections& ThreadConnections::current() {
  thread_local ThreadConnections connections;
  return connections;
}

std::unique_ptr<HttpsConnection> ThreadConnections::take(const std::string& route) {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(
      idle_, [&](const std::unique_ptr<HttpsConnection>& c) { return now - c->idleSince > kMaxIdle; });
  // The most recently used first: the likeliest to be still open at the server.
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if ((*it)->route != route) continue;
    std::unique_ptr<HttpsConnection> found = std::move(*it);
    idle_.erase(std::next(it).base());
    if (stillOpen(*found)) return found;
    return take(route);
  }
  return nullptr;
}

void ThreadConnections::give(std::unique_ptr<HttpsConnection> connection) {
  connection->idleSince = std::chrono::steady_clock::now();
  idle_.push_back(std::move(connection));
  if (idle_.size() > kIdleConnections) idle_.pop_front();
}

}  // namespace mossgate::platform::posix
