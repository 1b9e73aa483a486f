// The loopback HTTP server (the dashboard runs on it): asynchronous, two I/O threads
// (one on Windows) that each serve their own share of the connections, and a few worker
// threads for handler work that blocks.
//
//   auto server = HttpServer::listen("127.0.0.1", 17789);   // port 0: any free port
//   if (!server.ok()) return server.error();    // "listen tcp 127.0.0.1:17789: address already in use"
//   std::string address = (*server)->address();               // "127.0.0.1:17789"
//   (*server)->start([](const Request&) -> Reply { return Response(); });
//   (*server)->close();    // the listener and every connection, at once
//
// Limits (on the clock given to listen): a request's header must arrive within 3 seconds, a kept-alive connection
// may idle for 30 seconds, a header may hold 8 KiB (larger: 431 and the connection closes),
// a request may carry no body (413, unread); every connection is accepted and at most 128
// stay open (connection.h says which one goes to make room).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/http/http_types.h"
#include "core/clock.h"
#include "core/result.h"

namespace mossgate::client {

class HttpServer {
 public:
  // Binds an IPv4 address; nothing is served before start(). Every time limit of the
  // server, and the Date of its answers, reads `clock`.
  static core::Result<std::unique_ptr<HttpServer>> listen(
      std::string_view host, std::uint16_t port,
      std::shared_ptr<core::Clock> clock = core::steadyClock());
  ~HttpServer();  // closes
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address as "host:port", with the port actually chosen.
  const std::string& address() const;
  std::uint16_t port() const;

  // Starts accepting and serving with `handler`; call once.
  void start(Handler handler);

  // Closes the listener and all connections without waiting for requests in progress,
  // and cancels the blocking work they started. Later calls do nothing.
  void close();

  struct State;

 private:
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mossgate::client
