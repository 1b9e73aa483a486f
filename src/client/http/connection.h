// One client connection of the loopback HTTP server, serving requests one after another.
// Internal to HttpServer, which gives every connection to one of its io_contexts,
// each run by exactly one thread: a connection's handlers therefore never run at the
// same time, without a strand.
//
//   auto shared = std::make_shared<ServerShared>();   // handler, pool and root context
//   Connection::Socket socket = std::move(given<Connection::Socket>());   // just accepted
//   std::make_shared<Connection>(std::move(socket), shared)->start();
//
// Time limits: the header of a request must arrive within kHeaderLimit of its first
// byte (of the accept, for the first request); a kept-alive connection may idle for
// kIdleLimit between requests; an answer must be taken by the client within
// kWriteLimit. Headers over kHeaderBytes close the connection with 431. No route reads
// a body, so a request whose header announces one is refused with 413 before any of it
// is read.
//
// At most kMaxConnections are open at once. The server accepts every connection and,
// when one over the limit, closes one that waits on its client to make room, in this
// order: one that is closing after its last answer, one kept alive without a request,
// one whose client has sent part of a header, one whose client has sent nothing yet
// since it connected, one whose answer the client has not taken for kStalledWrite; the
// oldest of a kind first (the newest connection therefore stays). A connection chosen
// goes if it still waits on its client in any of these ways when its thread gets to
// it, except a new one whose request has arrived meanwhile: that one is judged again
// as one with part of a header. Connections whose
// request is being served are not closed: handler work that blocks has a small limit of
// its own (see the dashboard's routes), so local clients that hold connections open,
// half-sent or unread, cannot keep a new request from being served.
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
#include "core/loop_timer.h"

namespace mossgate::client {

inline constexpr std::chrono::seconds kHeaderLimit{3};
inline constexpr std::chrono::seconds kIdleLimit{30};
inline constexpr std::chrono::seconds kWriteLimit{10};
inline constexpr std::uint32_t kHeaderBytes = 8 * 1024;
// No route reads a body: a request that announces one at all is over the limit.
inline constexpr std::uint64_t kBodyBytes = 0;
inline constexpr std::size_t kMaxConnections = 128;
inline constexpr std::chrono::seconds kStalledWrite{1};

class Connection;

// What every connection of one server uses.
struct ServerShared {
  Handler handler;
  BlockingPool* pool = nullptr;  // owned by the server, outlives every job it runs
  std::shared_ptr<core::Clock> clock = core::steadyClock();            // every time limit reads it
  core::Context root = core::Context::background(clock).withCancel();  // ends when the server closes

  std::mutex mu;
  std::list<Connection*> open;     // oldest first; for closing them all at once
  bool closing = false;            // set when the server closes: roomMade is not called then
  std::function<void()> roomMade;  // called under `mu` when a connection ends
};

// What a connection waits for, as the server weighs which one to close for room. The
// evictable ones are in the order they are closed in.
enum class ConnectionPhase : std::uint8_t {
  kClosing,  // its last answer is out; taking what the client still sends
  kIdle,     // kept alive, waiting for the next request's first byte
  kHead,     // part of a request header has arrived
  kFresh,    // accepted, nothing received yet
  kWriting,  // an answer is being written (closed only once stalled for kStalledWrite)
  kServing,  // a request is being served: never closed for room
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

  // What the connection waits for and since when. Read under ServerShared::mu by the
  // accepting thread, as a hint: the connection's own thread may have moved on.
  ConnectionPhase phase() const { return phase_.load(std::memory_order_relaxed); }
  core::Clock::time_point phaseSince() const;
  // Posted to the connection's own thread: closes it if it still waits on its client
  // (a fresh one: with nothing arrived yet). Otherwise its phase is brought up to date
  // and `noRoom` runs, so that the server chooses again.
  void evictIfWaiting(const std::function<void()>& noRoom);
  Executor executor() { return stream_.get_executor(); }

 private:
  using ErrorCode = boost::beast::error_code;

  void readHeader(bool renewDeadline);
  void onHeader(ErrorCode ec);
  void dispatch();
  void runPending(Pending pending);
  void watchClient();
  void onWatch(ErrorCode ec, std::size_t bytes);
  void onPendingDone(Response res);
  void refuse(http::status status, std::string_view text);
  void write(Response res);
  void onWrite(ErrorCode ec);
  void awaitRequest(ConnectionPhase waiting);
  void closeGently();  // after a last answer
  void drain(std::size_t left);
  void shutdown();  // at once
  void setPhase(ConnectionPhase phase);
  // The time limit of what the connection waits for now: at `limit` the socket closes,
  // which ends the operation in progress with an error. One limit at a time.
  void limit(core::Clock::duration limit);

  boost::beast::basic_stream<boost::asio::ip::tcp, Executor> stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<ServerShared> shared_;
  std::list<Connection*>::iterator place_;  // in shared_->open
  std::atomic<ConnectionPhase> phase_{ConnectionPhase::kFresh};
  std::atomic<core::Clock::duration::rep> phaseSince_;  // ticks of the server's clock
  core::LoopTimer limit_;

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
