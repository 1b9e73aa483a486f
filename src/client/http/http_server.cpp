#include "client/http/http_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "client/http/blocking_pool.h"
#include "client/http/connection.h"
#include "core/loop_timer.h"

namespace mossgate::client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr int kIOThreads = MOSSGATE_HTTP_IO_THREADS;  // 2; 1 on Windows (see the build)
// At most this many blocking calls run at once; more wait their turn (the dashboard
// admits no more /traffic-history calls than this, so none of them waits).
constexpr std::size_t kBlockingThreads = 4;
// After a failed accept (out of descriptors, say), wait before the next one.
constexpr std::chrono::milliseconds kFirstAcceptBackoff{5};
constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

// "address already in use" rather than "Address already in use", as the rest of
// the program's technical errors read.
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// One io_context per I/O thread, each run by that thread alone: a connection lives on
// one of them, so its handlers never run at once and need no strand (whose locking
// cost a noticeable share of a small request's time). New connections take turns.
std::vector<std::unique_ptr<asio::io_context>> makeContexts() {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < kIOThreads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  return contexts;
}

std::shared_ptr<ServerShared> sharedOn(std::shared_ptr<core::Clock> clock) {
  auto shared = std::make_shared<ServerShared>();
  shared->clock = clock;
  shared->root = core::Context::background(std::move(clock)).withCancel();
  return shared;
}

}  // namespace

// Declaration order matters: destroying the io_contexts destroys the connections still
// queued in them, and they use `shared` and the pool, so those are declared before them
// (and so outlive them).
struct HttpServer::State {
  explicit State(std::shared_ptr<core::Clock> clock) : shared(sharedOn(std::move(clock))) {}

  std::string address;
  std::uint16_t port = 0;

  BlockingPool pool{kBlockingThreads};
  std::shared_ptr<ServerShared> shared;

  std::vector<std::unique_ptr<asio::io_context>> contexts = makeContexts();
  asio::io_context& io = *contexts.front();  // the acceptor's
  tcp::acceptor acceptor{io};
  core::LoopTimer backoffTimer{io, shared->clock};
  core::LoopTimer roomTimer{io, shared->clock};
  bool waitingForRoom = false;  // the acceptor's thread alone
  std::chrono::milliseconds backoff{kFirstAcceptBackoff};
  std::size_t nextContext = 0;
  std::vector<std::thread> threads;
  bool started = false;
  bool closed = false;

  void accept() {
    asio::io_context& home = *contexts[nextContext];
    nextContext = (nextContext + 1) % contexts.size();
    acceptor.async_accept(home.get_executor(),
                          [this](boost::system::error_code ec, Connection::Socket socket) {
                            if (ec == asio::error::operation_aborted) return;
                            if (ec) {
                              backoffTimer.expiresAfter(backoff, [this] { accept(); });
                              backoff = std::min(backoff * 2, kMaxAcceptBackoff);
                              return;
                            }
                            backoff = kFirstAcceptBackoff;
                            std::make_shared<Connection>(std::move(socket), shared)->start();
                            if (full()) {
                              waitingForRoom = true;
                              return makeRoom();
                            }
                            accept();
                          });
  }

  // One over the limit: the newest connection waits for room to be made for it.
  bool full() {
    std::lock_guard lock(shared->mu);
    return shared->open.size() > kMaxConnections;
  }

  // On the acceptor's thread while accepting waits for room: accepts again once there
  // is some, or asks the connection to go that waits on its client in the first phase
  // of ConnectionPhase, oldest first (a connection that ends calls this again through
  // roomMade). Writes count only once stalled; with none of these, the next connection
  // to end or the first write to stall makes room.
  void makeRoom() {
    if (!waitingForRoom) return;
    using Clock = core::Clock;
    auto now = shared->clock->now();
    std::weak_ptr<Connection> candidate;
    std::optional<Connection::Executor> executor;
    ConnectionPhase phase = ConnectionPhase::kServing;
    Clock::time_point since;
    std::optional<Clock::time_point> nextStall;
    {
      std::lock_guard lock(shared->mu);
      if (shared->open.size() <= kMaxConnections) {
        waitingForRoom = false;
      } else {
        for (Connection* connection : shared->open) {
          ConnectionPhase p = connection->phase();
          Clock::time_point s = connection->phaseSince();
          if (p == ConnectionPhase::kServing) continue;
          if (p == ConnectionPhase::kWriting && now - s < kStalledWrite) {
            if (!nextStall || s + kStalledWrite < *nextStall) nextStall = s + kStalledWrite;
            continue;
          }
          if (!executor || p < phase || (p == phase && s < since)) {
            phase = p;
            since = s;
            candidate = connection->weak_from_this();
            executor.emplace(connection->executor());
          }
        }
      }
    }
    if (!waitingForRoom) return accept();
    if (!executor) {
      if (nextStall) {
        roomTimer.expiresAt(*nextStall, [this] { makeRoom(); });
      }
      return;
    }
    asio::post(*executor, [this, candidate] {
      if (auto connection = candidate.lock()) connection->evictIfWaiting(retryRoom);
    });
  }

  // Asks makeRoom again from any thread (unless the server is closing).
  std::function<void()> retryRoom = [this] {
    std::lock_guard lock(shared->mu);
    if (!shared->closing) asio::post(io, [this] { makeRoom(); });
  };
};

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() { close(); }

core::Result<std::unique_ptr<HttpServer>> HttpServer::listen(std::string_view host, std::uint16_t port,
                                                             std::shared_ptr<core::Clock> clock) {
  std::string requested = std::string(host) + ":" + std::to_string(port);
  auto fail = [&](const boost::system::error_code& ec) {
    return core::Error("listen tcp " + requested + ": " + lowerFirst(ec.message()));
  };

  boost::system::error_code ec;
  asio::ip::address_v4 ip = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return fail(ec);

  auto state = std::make_unique<State>(std::move(clock));
  tcp::endpoint endpoint(ip, port);
  state->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
#ifndef _WIN32
  // Lets a restarted agent bind while old connections sit in TIME_WAIT. Not on
  // Windows, where the same option would let another program share a bound port.
  state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail(ec);
#endif
  state->acceptor.bind(endpoint, ec);
  if (ec) return fail(ec);
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);

  tcp::endpoint bound = state->acceptor.local_endpoint(ec);
  if (ec) return fail(ec);
  state->port = bound.port();
  state->address = bound.address().to_string() + ":" + std::to_string(state->port);
  state->shared->pool = &state->pool;
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

const std::string& HttpServer::address() const { return state_->address; }

std::uint16_t HttpServer::port() const { return state_->port; }

void HttpServer::start(Handler handler) {
  State& s = *state_;
  if (s.started || s.closed) return;
  s.started = true;
  s.shared->handler = std::move(handler);
  s.shared->roomMade = [&s] { asio::post(s.io, [&s] { s.makeRoom(); }); };
  s.accept();
  for (auto& context : s.contexts) {
    s.threads.emplace_back([&io = *context] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
}

void HttpServer::close() {
  State& s = *state_;
  if (s.closed) return;
  s.closed = true;
  {
    std::lock_guard lock(s.shared->mu);
    s.shared->closing = true;
  }
  // Stop every I/O thread first: from then on nothing else touches the sockets.
  for (auto& context : s.contexts) context->stop();
  for (std::thread& thread : s.threads) thread.join();
  s.threads.clear();
  // End the blocking calls of requests in progress; their answers go nowhere.
  s.shared->root.cancel();
  s.pool.stop();
  boost::system::error_code ignored;
  s.acceptor.close(ignored);
  std::lock_guard lock(s.shared->mu);
  for (Connection* connection : s.shared->open) connection->closeNow();
}

}  // namespace mossgate::client
