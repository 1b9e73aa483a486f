// The HTTPS transport on Linux: HTTP/1.1 with Beast over Asio's OpenSSL stream. Each
// sending thread runs its own event loop and keeps its own idle connections
// (https_connections.h); a request runs that loop until its answer is read, its time
// limit passes or its Context ends, whichever comes first. The last two close the
// socket the request is waiting on, or stop the wait for a name lookup that is still
// running, so either ends it at once.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <functional>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/loop_timer.h"
#include "platform/https_transport.h"
#include "platform/posix/https_connections.h"
#include "platform/posix/name_lookup.h"
#include "platform/posix/tls_trust.h"
#include "platform/proxy_address.h"
#include "platform/proxy_rules.h"
#include "platform/request_start.h"

namespace mossgate::platform {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using boost::system::error_code;
using posix::HttpsConnection;
using posix::ThreadConnections;
using tcp = asio::ip::tcp;

// An answer's status line and fields; a server sending more is not one we talk to.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Answers are read in pieces of this size into the capped body.
constexpr std::size_t kReadPiece = 16 * 1024;

// A host to open a TCP connection to.
struct Endpoint {
  std::string host;  // a name, or an address (IPv6 without brackets)
  bool isAddress = false;
  std::uint16_t port = 0;

  // "host:port", IPv6 in brackets: the CONNECT target and the text of errors.
  std::string text() const {
    // A colon in an address marks it as IPv6, so "::1" with port 443 gives "[::1]:443", where the
    // last colon can only start the port.
    bool v6 = isAddress && host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
};

// The host comes without IPv6 brackets, the form make_address and the certificate check take;
// text() puts them back.
Endpoint endpointOf(const urls::url_view& url, std::uint16_t defaultPort) {
  Endpoint e;
  e.host = url.host_address();
  e.isAddress = url.host_type() != urls::host_type::name;
  e.port = url.has_port() ? url.port_number() : defaultPort;
  return e;
}

bool hasUsableHost(const urls::url_view& url) {
  auto type = url.host_type();
  bool known =
      type == urls::host_type::name || type == urls::host_type::ipv4 || type == urls::host_type::ipv6;
  return known && !url.encoded_host_address().empty() && !(url.has_port() && url.port_number() == 0);
}

struct Target {
  Endpoint server;
  std::string hostField;  // the Host field: host[:port] as the URL writes it
  std::string resource;   // path and query
};

// For host:8443/a?b=1#c under https, the server is host with port 8443, hostField is "host:8443"
// and resource is "/a?b=1"; the fragment is not sent. Without a port the server gets 443 while
// hostField stays "host".
core::Result<Target> parseTarget(const std::string& text) {
  auto url = urls::parse_uri(text);
  if (!url) return core::Error("not a URL: " + url.error().message());
  if (url->scheme_id() != urls::scheme::https) return core::Error("only https is allowed");
  if (!hasUsableHost(*url)) return core::Error("the URL names no usable host and port");
  Target target;
  target.server = endpointOf(*url, 443);
  target.hostField = url->encoded_host_and_port();
  target.resource = url->encoded_target();
  // A request line needs a target, so a URL that ends after its host asks for the root.
  if (target.resource.empty()) target.resource = "/";
  return target;
}

struct Proxy {
  Endpoint endpoint;
  std::string authorization;  // "Basic ..." when the address carries credentials
};

// The proxy for this target from HTTPS_PROXY/NO_PROXY alone (proxy_rules.h).
core::Result<std::optional<Proxy>> chooseProxy(const Target& target) {
  ProxySettings settings = currentProxySettings();
  std::string address = proxyFor(settings, target.server.host, target.server.port);
  if (address.empty()) return std::optional<Proxy>();
  auto parsed = parseProxyAddress(address);
  if (!parsed.ok()) return parsed.error();
  Proxy proxy;
  proxy.endpoint = Endpoint{parsed->host, parsed->hostIsAddress, parsed->port};
  proxy.authorization = parsed->basicAuthorization();
  return std::optional<Proxy>(std::move(proxy));
}

// Why a request was cut short. send() picks its error by this, since the operation itself only
// reports that it was aborted.
enum class Ending { none, limit, context };

// One request on the thread's event loop. The limit's timer (on the clock of the
// request's Context) and the Context's end both close the socket the request waits on;
// every wait then returns at once.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::io_context& io, std::shared_ptr<core::Clock> clock)
      : io_(io), work_(asio::make_work_guard(io)), timer_(io, std::move(clock)) {}
  ~Exchange() { stopLookup(); }

  void startLimit(std::chrono::milliseconds limit) {
    timer_.expiresAfter(limit, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->end(Ending::limit);
    });
  }

  // Safe from any thread: the ending is handed to the loop's own thread.
  void endFromElsewhere() {
    asio::post(io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->end(Ending::context);
    });
  }

  // Stops the limit's timer: whatever of it is still queued in the loop does nothing.
  void finish() {
    finished_ = true;
    stopLookup();
    timer_.cancel();
    work_.reset();
  }

  Ending ending() const { return ending_; }

  core::Result<std::unique_ptr<HttpsConnection>> connect(const Target& target,
                                                         const std::optional<Proxy>& proxy,
                                                         const posix::ClientTls& tls,
                                                         const std::string& route);

  // Sends the request and reads the answer. `answered` tells whether any of the answer
  // arrived, `reusable` whether the connection may carry another request.
  core::Result<HttpResponse> exchange(HttpsConnection& connection, const HttpRequest& request,
                                      const Target& target, bool* answered, bool* reusable);

 private:
  void end(Ending why) {
    if (finished_ || ending_ != Ending::none) return;
    ending_ = why;
    if (lookupWaiter_) {
      auto waiter = std::move(lookupWaiter_);
      lookupWaiter_ = nullptr;
      waiter(asio::error::operation_aborted);
    }
    error_code ignored;
    if (socket_) socket_->close(ignored);
  }

  // Starts one asynchronous operation and runs the loop until it completes.
  template <class Start>
  error_code wait(Start&& start) {
    // The loop also runs the timer's handler and the posted Context ending, which is how either
    // can interrupt the operation awaited here. Whatever else a handler is given, such as a byte
    // count, is dropped; callers that need it store it themselves, as connectTcp does.
    bool done = false;
    error_code result;
    start([&done, &result](const error_code& ec, auto&&...) {
      result = ec;
      done = true;
    });
    while (!done && io_.run_one() > 0) {
    }
    // run_one returns 0 when the loop is stopped or out of work. The operation has not completed
    // then, and returning the untouched result would pass for success.
    return done ? result : asio::error::make_error_code(asio::error::shut_down);
  }

  // The lookup may outlive this request; it only ever wakes this loop while the
  // request still waits for it.
  void stopLookup() {
    if (lookup_) lookup_->abandon();
    lookup_.reset();
    lookupWaiter_ = nullptr;
  }
  // `which` tells a late answer of an earlier lookup of this request from the current one.
  void lookupAnswered(unsigned which) {
    if (!lookupWaiter_ || which != lookups_) return;
    auto waiter = std::move(lookupWaiter_);
    lookupWaiter_ = nullptr;
    waiter(lookup_->failure());
  }
  core::Result<std::vector<tcp::endpoint>> lookUp(const Endpoint& endpoint);
  core::Result<void> connectTcp(tcp::socket& socket, const Endpoint& endpoint);
  core::Result<void> openTunnel(tcp::socket& socket, const Proxy& proxy, const Endpoint& server);
  core::Result<void> handshake(posix::TlsStream& stream, const Endpoint& server);
  core::Result<HttpResponse> readAnswer(posix::TlsStream& stream, bool* answered, bool* reusable);

  asio::io_context& io_;
  // Keeps the loop from stopping between two operations of the request (a timer of a
  // manual clock is not in the loop, so it does not keep it going).
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  core::LoopTimer timer_;
  std::shared_ptr<posix::NameLookup> lookup_;
  std::function<void(const error_code&)> lookupWaiter_;  // set while a request waits for it
  unsigned lookups_ = 0;
  tcp::socket* socket_ = nullptr;  // the socket an ending closes
  Ending ending_ = Ending::none;
  bool finished_ = false;
};

// A lookup or connect that found no server at all is errUnreachable, with the reason.
core::Error reachError(const error_code& ec) {
  namespace e = asio::error;
  for (const error_code& unreachable :
       {error_code(e::connection_refused), error_code(e::host_unreachable),
        error_code(e::network_unreachable), error_code(e::network_down), error_code(e::timed_out),
        error_code(e::host_not_found), error_code(e::host_not_found_try_again)}) {
    if (ec == unreachable) return core::Error(ec.message(), errUnreachable);
  }
  return core::Error(ec.message());
}

core::Result<std::vector<tcp::endpoint>> Exchange::lookUp(const Endpoint& endpoint) {
  auto started = posix::NameLookup::start(endpoint.host, endpoint.port);
  if (!started.ok()) return started.error();
  lookup_ = *started;
  error_code ec = wait([&](auto handler) {
    lookupWaiter_ = std::move(handler);
    lookup_->whenDone([io = &io_, weak = weak_from_this(), which = ++lookups_] {
      asio::post(*io, [weak, which] {
        if (auto self = weak.lock()) self->lookupAnswered(which);
      });
    });
  });
  std::vector<tcp::endpoint> found;
  if (!ec) found = lookup_->endpoints();
  stopLookup();
  if (ec) return reachError(ec);
  return found;
}

core::Result<void> Exchange::connectTcp(tcp::socket& socket, const Endpoint& endpoint) {
  error_code ec;
  if (endpoint.isAddress) {
    tcp::endpoint address(asio::ip::make_address(endpoint.host, ec), endpoint.port);
    if (!ec) ec = wait([&](auto handler) { socket.async_connect(address, std::move(handler)); });
  } else {
    auto found = lookUp(endpoint);
    if (!found.ok()) return found.error();
    ec = wait([&](auto handler) { asio::async_connect(socket, *found, std::move(handler)); });
  }
  if (ec) return reachError(ec);
  return {};
}

core::Result<void> Exchange::openTunnel(tcp::socket& socket, const Proxy& proxy,
                                        const Endpoint& server) {
  http::request<http::empty_body> ask{http::verb::connect, server.text(), 11};
  ask.set(http::field::host, server.text());
  if (!proxy.authorization.empty()) ask.set(http::field::proxy_authorization, proxy.authorization);
  error_code ec = wait([&](auto handler) { http::async_write(socket, ask, std::move(handler)); });
  if (ec) return core::Error("asking the proxy for a tunnel: " + ec.message());
  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> answer;
  answer.skip(true);  // a tunnel's answer has no body, whatever its fields say
  answer.header_limit(kHeaderLimit);
  ec = wait([&](auto handler) { http::async_read(socket, buffer, answer, std::move(handler)); });
  if (ec) return core::Error("reading the proxy's answer: " + ec.message());
  unsigned status = answer.get().result_int();
  if (status / 100 != 2) {
    return core::Error("the proxy refused a tunnel to " + server.text() + " (" + std::to_string(status) +
                       ")");
  }
  return {};
}

core::Result<void> Exchange::handshake(posix::TlsStream& stream, const Endpoint& server) {
  SSL* native = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  if (server.isAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(param, server.host.c_str());
  } else {
    SSL_set_tlsext_host_name(native, server.host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(native, server.host.c_str());
  }
  error_code ec =
      wait([&](auto handler) { stream.async_handshake(ssl::stream_base::client, std::move(handler)); });
  if (!ec) return {};
  std::string text = "TLS handshake with " + server.text() + ": " + ec.message();
  long verified = SSL_get_verify_result(native);
  if (verified != X509_V_OK)
    text += ": server certificate: " + std::string(X509_verify_cert_error_string(verified));
  return core::Error(text);
}

core::Result<std::unique_ptr<HttpsConnection>> Exchange::connect(const Target& target,
                                                                 const std::optional<Proxy>& proxy,
                                                                 const posix::ClientTls& tls,
                                                                 const std::string& route) {
  auto connection = std::make_unique<HttpsConnection>();
  connection->route = route;
  connection->tls = tls.context;
  connection->stream = std::make_unique<posix::TlsStream>(io_, *tls.context);
  tcp::socket& socket = connection->stream->next_layer();
  socket_ = &socket;
  const Endpoint& first = proxy ? proxy->endpoint : target.server;
  if (auto connected = connectTcp(socket, first); !connected.ok()) {
    std::string what = proxy ? "cannot connect to the proxy at " : "cannot connect to ";
    return core::Error(what + first.text() + ": " + connected.error().message(), connected.error());
  }
  socket.set_option(tcp::no_delay(true));
  if (proxy) {
    if (auto opened = openTunnel(socket, *proxy, target.server); !opened.ok()) return opened.error();
  }
  if (auto shaken = handshake(*connection->stream, target.server); !shaken.ok()) return shaken.error();
  return connection;
}

core::Result<HttpResponse> Exchange::exchange(HttpsConnection& connection, const HttpRequest& request,
                                              const Target& target, bool* answered, bool* reusable) {
  socket_ = &connection.stream->next_layer();
  *answered = false;
  *reusable = false;
  using Body = http::span_body<const char>;
  http::request<Body> ask;
  http::verb verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) {
    ask.method_string(request.method);
  } else {
    ask.method(verb);
  }
  ask.target(target.resource);
  ask.version(11);
  ask.set(http::field::host, target.hostField);
  for (const auto& [name, value] : request.headers) ask.insert(name, value);
  if (request.body || request.method == "POST") {
    std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
    ask.body() = Body::value_type(body.data(), body.size());
    ask.content_length(body.size());
  }
  error_code ec =
      wait([&](auto handler) { http::async_write(*connection.stream, ask, std::move(handler)); });
  if (ec) return core::Error("sending the request: " + ec.message());
  return readAnswer(*connection.stream, answered, reusable);
}

core::Result<HttpResponse> Exchange::readAnswer(posix::TlsStream& stream, bool* answered,
                                                bool* reusable) {
  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // the cap below holds on what actually arrives
  error_code ec =
      wait([&](auto handler) { http::async_read_header(stream, buffer, parser, std::move(handler)); });
  *answered = buffer.size() > 0 || parser.got_some();
  if (ec) return core::Error("reading the answer: " + ec.message());

  HttpResponse response;
  response.status = parser.get().result_int();
  std::array<char, kReadPiece> piece;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    ec = wait([&](auto handler) { http::async_read(stream, buffer, parser, std::move(handler)); });
    if (ec && ec != http::error::need_buffer) return core::Error("reading the answer: " + ec.message());
    std::size_t got = piece.size() - parser.get().body().size;
    std::size_t room = kMaxAnswerBytes - response.body.size();
    if (got > room) {
      response.body.append(piece.data(), room);
      response.truncated = true;
      return response;  // the rest stays unread: the connection cannot be reused
    }
    response.body.append(piece.data(), got);
  }
  *reusable = parser.get().keep_alive() && buffer.size() == 0;
  return response;
}

class BeastTransport final : public CheckedTransport<BeastTransport, &parseTarget, &chooseProxy> {
 public:
  using CheckedTransport::CheckedTransport;

  core::Result<HttpResponse> sendStarted(const core::Context& ctx, const HttpRequest& request,
                                         const Start& start) {
    const std::string& prefix = start.name;
    auto tls = posix::clientTls();
    if (!tls.ok()) return core::Error::wrap(tls.error(), prefix);
    const std::optional<Proxy>& proxy = start.proxy;
    std::string route = start.target.server.text() + "\n" +
                        (proxy ? proxy->endpoint.text() + "\n" + proxy->authorization : "\n") + "\n" +
                        tls->trust;

    ThreadConnections& connections = ThreadConnections::current();
    connections.io().restart();
    auto exchange = std::make_shared<Exchange>(connections.io(), ctx.clock());
    exchange->startLimit(limit());
    core::Result<HttpResponse> result = core::Error("not sent");
    {
      auto wake = ctx.onCancel([exchange] { exchange->endFromElsewhere(); });
      result = run(*exchange, connections, request, start.target, proxy, *tls, route);
    }
    exchange->finish();

    if (exchange->ending() == Ending::context || ctx.done()) {
      return core::Error::wrap(ctx.err(), prefix);
    }
    if (exchange->ending() == Ending::limit) {
      return requestTimedOut(prefix, limit());
    }
    if (!result.ok()) return core::Error::wrap(result.error(), prefix);
    return result;
  }

 private:
  // A pooled connection the server closed meanwhile fails before any answer arrives;
  // the request then goes once more on a new connection.
  static core::Result<HttpResponse> run(Exchange& exchange, ThreadConnections& connections,
                                        const HttpRequest& request, const Target& target,
                                        const std::optional<Proxy>& proxy, const posix::ClientTls& tls,
                                        const std::string& route) {
    std::unique_ptr<HttpsConnection> connection = connections.take(route);
    bool pooled = connection != nullptr;
    for (;;) {
      if (!connection) {
        auto made = exchange.connect(target, proxy, tls, route);
        if (!made.ok()) return made.error();
        connection = std::move(*made);
      }
      bool answered = false;
      bool reusable = false;
      auto response = exchange.exchange(*connection, request, target, &answered, &reusable);
      if (response.ok()) {
        if (reusable) connections.give(std::move(connection));
        return response;
      }
      if (!pooled || answered || exchange.ending() != Ending::none) return response;
      pooled = false;
      connection.reset();
    }
  }
};

}  // namespace

std::shared_ptr<HttpsTransport> makeHttpsTransport(std::chrono::milliseconds limit) {
  return std::make_shared<BeastTransport>(limit);
}

}  // namespace mossgate::platform
