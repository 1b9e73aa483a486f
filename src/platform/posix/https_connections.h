// The HTTPS connections of one thread: the event loop they run on and the idle ones
// kept for the next request. Each sending thread has its own, so a connection is only
// ever touched by the thread that made it (no locks), and a loop that asks the same
// server again finds its earlier connection here.
//
//   ThreadConnections& mine = ThreadConnections::current();
//   auto connection = mine.take("manage.example:443\n\n\n");   // nullptr: make a new one on mine.io()
//   if (connection) mine.give(std::move(connection));   // after a whole answer on a kept-alive one
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

namespace mossgate::platform::posix {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct HttpsConnection {
  // The server, the proxy and the trust settings the connection was made with.
  std::string route;
  // Kept here because the stream uses it for as long as it lives.
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::unique_ptr<TlsStream> stream;
  std::chrono::steady_clock::time_point idleSince;
};

class ThreadConnections {
 public:
  static ThreadConnections& current();

  boost::asio::io_context& io() { return io_; }

  // An idle connection on `route` that is still open and not too old, or nullptr.
  // Connections found closed or stale on the way are dropped.
  std::unique_ptr<HttpsConnection> take(const std::string& route);

  // Keeps a connection whose last answer was read whole, for a later take.
  void give(std::unique_ptr<HttpsConnection> connection);

 private:
  ThreadConnections() = default;

  boost::asio::io_context io_{1};
  // Declared after io_: the sockets must go before their event loop does.
  std::deque<std::unique_ptr<HttpsConnection>> idle_;
};

}  // namespace mossgate::platform::posix
