#include "client/tunnel/admin_status_query.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "client/tunnel/tunnel_config.h"
#include "core/json.h"

namespace mossgate::core::json {

template <>
struct Fields<client::ProxyStatus> {
  static constexpr auto list = std::tuple{
      field("name", &client::ProxyStatus::name),
      field("status", &client::ProxyStatus::status),
      field("err", &client::ProxyStatus::err),
  };
};

}  // namespace mossgate::core::json

namespace mossgate::client {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kQueryLimit = std::chrono::seconds(2);
constexpr std::string_view kStatusPath = "/api/status";
constexpr std::string_view kProxyKind = "tcp";
constexpr std::string_view kDefaultHTTPPort = "80";

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string proxyKey(const std::string& name) {
  auto dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port"; without a port (or with an empty one) HTTP's default.
std::optional<HostPort> splitHostPort(std::string_view address) {
  HostPort out;
  std::string_view rest;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(address.substr(1, close - 1));
    rest = address.substr(close + 1);
  } else {
    auto colon = address.find(':');
    out.host = std::string(address.substr(0, colon));
    if (colon != std::string_view::npos) rest = address.substr(colon);
  }
  if (!rest.empty() && rest.front() != ':') return std::nullopt;
  if (!rest.empty()) rest.remove_prefix(1);
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  out.port = rest.empty() ? std::string(kDefaultHTTPPort) : std::string(rest);
  if (out.host.empty() || out.port.size() > 5 || std::stoul(out.port) > 65535) return std::nullopt;
  return out;
}

}  // namespace

ProxyTable decodeProxyTable(std::string_view body) {
  // Every member must have the shape of a proxy list, not only "tcp": an answer that
  // does not fit is not trusted at all.
  std::map<std::string, std::vector<ProxyStatus>> answer;
  if (!core::json::decode(body, answer).ok()) return {};
  ProxyTable table;
  auto tcp = answer.find(std::string(kProxyKind));
  if (tcp == answer.end()) return table;
  for (ProxyStatus& entry : tcp->second) {
    std::string key = proxyKey(entry.name);
    table.insert_or_assign(std::move(key), std::move(entry));
  }
  return table;
}

struct AdminStatusQuery::State {
  explicit State(asio::io_context& io) : resolver(io), socket(io), timer(io) {}

  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  boost::beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  http::response_parser<http::string_body> parser;
  Done done;
  bool finished = false;

  void finish(ProxyTable table) {
    if (finished) return;
    finished = true;
    timer.cancel();
    Done callback = std::move(done);
    if (callback) callback(std::move(table));
  }

  void abort() {
    if (finished) return;
    error_code ignored;
    resolver.cancel();
    socket.close(ignored);  // the operation in progress completes with an error
  }

  void connected(const error_code& ec) {
    if (ec || finished) return finish({});
    http::async_write(socket, request, [this](const error_code& written, std::size_t) {
      if (written || finished) return finish({});
      http::async_read(socket, buffer, parser, [this](const error_code& read, std::size_t) {
        if (read) return finish({});
        const auto& answer = parser.get();
        finish(answer.result_int() == 200 ? decodeProxyTable(answer.body()) : ProxyTable{});
      });
    });
  }
};

AdminStatusQuery::AdminStatusQuery(asio::io_context& io) : state_(std::make_unique<State>(io)) {}

AdminStatusQuery::~AdminStatusQuery() = default;

void AdminStatusQuery::start(const std::string& address, const std::string& password, Done done) {
  State& s = *state_;
  s.done = std::move(done);
  auto hostPort = splitHostPort(address);
  if (!hostPort) return s.finish({});

  s.request.method(http::verb::get);
  s.request.target(kStatusPath);
  s.request.version(11);
  s.request.set(http::field::host, address);
  s.request.set(http::field::authorization,
                "Basic " + base64(std::string(kAdminUser) + ":" + password));
  s.parser.body_limit(kMaxAdminAnswerBytes);

  s.timer.expires_after(kQueryLimit);
  s.timer.async_wait([&s](const error_code& ec) {
    if (!ec) s.abort();
  });

  // A numeric address (the usual 127.0.0.1) needs no resolver and so no resolver thread.
  error_code notNumeric;
  auto ip = asio::ip::make_address(hostPort->host, notNumeric);
  if (!notNumeric) {
    s.socket.async_connect(
        tcp::endpoint(ip, static_cast<unsigned short>(std::stoul(hostPort->port))),
        [&s](const error_code& ec) { s.connected(ec); });
    return;
  }
  s.resolver.async_resolve(
      hostPort->host, hostPort->port,
      [&s](const error_code& ec, const tcp::resolver::results_type& endpoints) {
        if (ec || s.finished) return s.finish({});
        asio::async_connect(s.socket, endpoints,
                            [&s](const error_code& connectError, const tcp::endpoint&) {
                              s.connected(connectError);
                            });
      });
}

void AdminStatusQuery::cancel() { state_->abort(); }

}  // namespace mossgate::client
