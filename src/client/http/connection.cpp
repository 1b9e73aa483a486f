#include "client/http/connection.h"

#include <array>
#include <exception>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "client/http/http_date.h"
#include "client/http/request_framing.h"
#include "client/http/response_head.h"
#include "client/http/responses.h"

namespace mossgate::client {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Bytes asked for per read while waiting for the next request or watching a client.
constexpr std::size_t kReadChunk = 1024;
// How long, and how much, a closing connection keeps reading what the client still
// sends (a refused body, say): enough for the answer to reach the client before the
// close, not so much that a client streaming bytes keeps the connection busy.
constexpr std::chrono::milliseconds kLingerLimit{500};
constexpr std::size_t kLingerBytes = 64 * 1024;
// The answer to a request whose header announces a body.
constexpr std::string_view kBodyRefusedText = "413 Request Entity Too Large";

std::chrono::system_clock::time_point wallClockTime(const core::Time& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.unixSeconds()) + std::chrono::nanoseconds(t.nanoseconds())));
}

bool isParseError(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

Connection::Connection(Socket socket, std::shared_ptr<ServerShared> shared)
    : stream_(std::move(socket)),
      shared_(std::move(shared)),
      phaseSince_(shared_->clock->now().time_since_epoch().count()),
      limit_(stream_.get_executor().context(), shared_->clock) {
  std::lock_guard lock(shared_->mu);
  place_ = shared_->open.insert(shared_->open.end(), this);
}

Connection::~Connection() {
  std::lock_guard lock(shared_->mu);
  shared_->open.erase(place_);
  if (!shared_->closing && shared_->roomMade) shared_->roomMade();
}

core::Clock::time_point Connection::phaseSince() const {
  auto ticks = phaseSince_.load(std::memory_order_relaxed);
  return core::Clock::time_point(core::Clock::duration(ticks));
}

void Connection::setPhase(ConnectionPhase phase) {
  phaseSince_.store(shared_->clock->now().time_since_epoch().count(), std::memory_order_relaxed);
  phase_.store(phase, std::memory_order_relaxed);
}

void Connection::limit(core::Clock::duration limit) {
  limit_.expiresAfter(limit, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
    }
  });
}

void Connection::evictIfWaiting(const std::function<void()>& noRoom) {
  // The connection may have moved on since it was chosen. It still goes while it waits
  // on its client in any way: insisting on the phase it was chosen in would let a
  // client that keeps its connection busy with quick requests slip away every time,
  // and new connections would wait for room meanwhile. A kept-alive client must expect
  // its connection to close between requests anyway.
  ConnectionPhase now = phase_.load(std::memory_order_relaxed);
  bool stalled =
      now == ConnectionPhase::kWriting && shared_->clock->now() - phaseSince() >= kStalledWrite;
  if (now == ConnectionPhase::kServing || (now == ConnectionPhase::kWriting && !stalled)) {
    return noRoom();
  }
  if (now == ConnectionPhase::kFresh) {
    // A new client whose request has already arrived (taken in, or waiting in the
    // socket) is judged again as one with part of a header: it goes only after those.
    beast::error_code ec;
    if (buffer_.size() > 0 || stream_.socket().available(ec) > 0 || ec) {
      setPhase(ConnectionPhase::kHead);
      return noRoom();
    }
  }
  shutdown();
}

void Connection::start() {
  beast::error_code ignored;
  // Small answers on a kept-alive connection must not wait for delayed ACKs.
  stream_.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  asio::dispatch(stream_.get_executor(),
                 [self = shared_from_this()] { self->awaitRequest(ConnectionPhase::kFresh); });
}

void Connection::closeNow() {
  beast::error_code ignored;
  stream_.socket().close(ignored);
}

void Connection::readHeader(bool renewDeadline) {
  parser_.emplace();
  parser_->header_limit(kHeaderBytes);
  parser_->body_limit(kBodyBytes);
  // The request has usually arrived whole with the read that ended the wait for its
  // first byte: parse it here, without another trip through the io_context.
  if (buffer_.size() > 0) {
    beast::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec != http::error::need_more) return onHeader(ec);
  }
  setPhase(ConnectionPhase::kHead);
  if (renewDeadline) limit(kHeaderLimit);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void Connection::onHeader(beast::error_code ec) {
  setPhase(ConnectionPhase::kServing);
  if (ec == http::error::header_limit) {
    return refuse(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
  }
  // A Content-Length above zero: the parser stops at the header.
  if (ec == http::error::body_limit) return refuse(http::status::payload_too_large, kBodyRefusedText);
  if (ec && isParseError(ec)) return refuse(http::status::bad_request, kBadRequestText);
  // A timeout, a client that left, or a broken connection: nothing to answer.
  if (ec) return shutdown();
  if (refusedFraming(parser_->get().base())) return refuse(http::status::bad_request, kBadRequestText);
  // A chunked body: no route reads one, so none is taken in, and the connection closes
  // after the answer (what follows on it would be that body).
  if (!parser_->is_done()) return refuse(http::status::payload_too_large, kBodyRefusedText);
  dispatch();
}

void Connection::dispatch() {
  limit_.cancel();
  Request req = parser_->release();
  parser_.reset();
  keepAlive_ = req.keep_alive();
  version_ = req.version();
  Reply reply;
  try {
    reply = shared_->handler(req);
  } catch (const std::exception&) {
    reply = plainText(http::status::internal_server_error, "500 Internal Server Error");
  }
  if (auto* res = std::get_if<Response>(&reply)) return write(std::move(*res));
  runPending(std::move(std::get<Pending>(reply)));
}

void Connection::runPending(Pending pending) {
  requestCtx_ = shared_->root.withCancel();
  clientGone_ = false;
  auto job = [self = shared_from_this(), work = std::move(pending.work), ctx = *requestCtx_] {
    Response res;
    try {
      res = work(ctx);
    } catch (const std::exception&) {
      res = plainText(http::status::internal_server_error, "500 Internal Server Error");
    }
    asio::post(self->stream_.get_executor(),
               [self, res = std::move(res)]() mutable { self->onPendingDone(std::move(res)); });
  };
  if (!shared_->pool->submit(std::move(job))) return shutdown();  // the server is closing
  watching_ = true;
  watchClient();
}

void Connection::watchClient() {
  stream_.async_read_some(
      buffer_.prepare(kReadChunk),
      [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onWatch(ec, n); });
}

void Connection::onWatch(beast::error_code ec, std::size_t bytes) {
  buffer_.commit(bytes);
  watching_ = false;
  if (ready_) {
    Response res = std::move(*ready_);
    ready_.reset();
    return write(std::move(res));
  }
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    // The client went away (or half-closed): end the work it was waiting for.
    clientGone_ = true;
    if (requestCtx_) requestCtx_->cancel();
    return;
  }
  // The client sent more (its next request) early: keep it, and keep watching while
  // that stays within what one header may take.
  if (buffer_.size() < kHeaderBytes) {
    watching_ = true;
    watchClient();
  }
}

void Connection::onPendingDone(Response res) {
  requestCtx_.reset();
  if (clientGone_) return shutdown();
  if (watching_) {
    // Writing has to wait until the outstanding read has given up.
    ready_ = std::move(res);
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    return;
  }
  write(std::move(res));
}

void Connection::refuse(http::status status, std::string_view text) {
  keepAlive_ = false;
  version_ = 11;
  write(plainText(status, text));
}

void Connection::write(Response res) {
  setPhase(ConnectionPhase::kWriting);
  limit(kWriteLimit);
  response_ = std::move(res);
  response_.version(version_);
  response_.keep_alive(keepAlive_);
  // The head is formatted here and goes out with the shared body in one gather
  // write: Beast's general serializer cost a large share of a small request's time.
  writeResponseHead(response_, httpDate(wallClockTime(shared_->clock->wallTime())), head_);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), bodyBuffer(response_)};
  asio::async_write(stream_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->onWrite(ec);
  });
}

void Connection::onWrite(beast::error_code ec) {
  response_ = Response();
  if (ec) return shutdown();
  if (!keepAlive_) return closeGently();
  awaitRequest(ConnectionPhase::kIdle);
}

// Waits for a request's first byte, read apart from the rest so the server can tell a
// client that has sent nothing from one that has sent part of a header. A new
// connection's first header must be whole within kHeaderLimit of the accept; a
// kept-alive one may idle for kIdleLimit, and its next header has kHeaderLimit from
// its first byte.
void Connection::awaitRequest(ConnectionPhase waiting) {
  bool fresh = waiting == ConnectionPhase::kFresh;
  if (!fresh && buffer_.size() > 0) return readHeader(/*renewDeadline=*/true);
  setPhase(waiting);
  limit(fresh ? core::Clock::duration(kHeaderLimit) : kIdleLimit);
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this(), fresh](beast::error_code ec, std::size_t n) {
                            self->buffer_.commit(n);
                            if (ec) return self->shutdown();
                            self->readHeader(/*renewDeadline=*/!fresh);
                          });
}

void Connection::closeGently() {
  beast::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  // Closing with unread bytes from the client would reset the connection, and a reset
  // can destroy the answer just sent before the client reads it: take what the client
  // still sends, for a short while, until it closes its side.
  setPhase(ConnectionPhase::kClosing);
  limit(kLingerLimit);
  drain(kLingerBytes);
}

void Connection::drain(std::size_t left) {
  buffer_.clear();
  stream_.async_read_some(buffer_.prepare(kReadChunk),
                          [self = shared_from_this(), left](beast::error_code ec, std::size_t n) {
                            if (ec || n >= left) return self->shutdown();
                            self->drain(left - n);
                          });
}

void Connection::shutdown() {
  beast::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream_.socket().close(ignored);
}

}  // namespace mossgate::client
