// One client connection of the loopback HTTP server, serving requests one after another.
// Internal to HttpServer, which gives every connection to one of its io_contexts,
// each run by exactly one thread: a connection's handlers therefore never run at the
// same time, without a strand.
//
//   auto shared = std::make_shared<ServerShared>();   // handler, pool and root context
//   std::make_shared<Connection>(std::move(socket), shared)->start();
//
// Time limits: the header of a request must arrive within kHeaderLimit of its first
// byte (of the accept, for the first request); a kept-alive connection may idle for
// kIdleLimit between requests. Headers over kHeaderBytes close the connection with 431.
//
// At most kMaxConnections are open at once. A connection accepted beyond that waits
// for room, and the server accepts no more meanwhile: it makes room by closing the
// connection that has waited longest for a request, once that one has waited
// kQuietBeforeEviction without its client sending a byte, or when any connection ends:
// clients that hold connections open without using them cannot shut the dashboard off,
// and a burst of connections is served in turn without growing the agent for good.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "client/http/blocking_pool.h"
#include "client/http/http_types.h"
#include "core/context.h"

namespace mossgate::client {

inline constexpr std::chrono::seconds kHeaderLimit{3};
inline constexpr std::chrono::seconds kIdleLimit{30};
inline constexpr std::uint32_t kHeaderBytes = 8 * 1024;
inline constexpr std::uint64_t kBodyBytes = 1024 * 1024;
inline constexpr std::size_t kMaxConnections = 128;
inline constexpr std::chrono::milliseconds kQuietBeforeEviction{250};

class Connection;

// What every connection of one server uses.
struct ServerShared {
  Handler handler;
  BlockingPool* pool = nullptr;  // owned by the server, outlives every job it runs
  core::Context root = core::Context::background().withCancel();  // ends when the server closes

  std::mutex mu;
  std::list<Connection*> open;  // oldest first; for closing them all at once
  bool closing = false;         // set when the server closes: roomMade is not called then
  std::function<void()> roomMade;  // called under `mu` when a connection ends
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The executor named by its concrete type: a type-erased one costs a noticeable
  // share of a small request's time.
  using Executor = boost::asio::io_context::executor_type;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

  Connection(Socket socket, std::shared_ptr<ServerShared> shared);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start();
  // Closes the socket from another thread: only once no I/O thread runs.
  void closeNow();

  // Since when the connection has waited for a request of which the client has sent
  // nothing yet; nullopt while it has a request in hand. Read under ServerShared::mu
  // by the accepting thread, as a hint.
  std::optional<std::chrono::steady_clock::time_point> quietSince() const;
  // Posted to the connection's own thread: closes it if it is still quiet, with nothing
  // arrived to read; otherwise it is no longer a candidate and `noRoom` runs.
  void evictIfQuiet(const std::function<void()>& noRoom);
  Executor executor() { return stream_.get_executor(); }

 private:
  using ErrorCode = boost::beast::error_code;

  void readHeader();
  void onHeader(ErrorCode ec);
  void onBody(ErrorCode ec);
  void dispatch();
  void runPending(Pending pending);
  void watchClient();
  void onWatch(ErrorCode ec, std::size_t bytes);
  void onPendingDone(Response res);
  void refuse(http::status status, std::string_view text);
  void write(Response res);
  void onWrite(ErrorCode ec);
  void awaitNext();
  void onIdleRead(ErrorCode ec, std::size_t bytes);
  void closeGently();  // after a last answer
  void drain();
  void shutdown();     // at once
  void markQuiet();    // waiting for a request's first byte
  void markBusy();

  boost::beast::basic_stream<boost::asio::ip::tcp, Executor> stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<ServerShared> shared_;
  std::list<Connection*>::iterator place_;  // in shared_->open
  // Steady-clock ticks since when the connection is quiet; 0: it is not.
  std::atomic<std::chrono::steady_clock::rep> quietSince_{0};

  Response response_;  // kept alive while it is written
  std::string head_;   // its status line and header block; the capacity is reused
  bool keepAlive_ = false;
  unsigned version_ = 11;

  // While Pending work runs, the connection reads on to notice a client that leaves.
  std::optional<core::Context> requestCtx_;
  bool watching_ = false;
  bool clientGone_ = false;
  std::optional<Response> ready_;  // finished while the watching read was still out
};

}  // namespace mossgate::client
