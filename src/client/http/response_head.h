// The bytes of a response's status line and header block, written by the server itself
// so that an answer goes out as two buffers (head and shared body) in one gather write.
//
//   #include <array>
//   #include <boost/asio/ip/tcp.hpp>
//   #include <boost/asio/write.hpp>
//   #include "client/http/http_date.h"
//   Response res{http::status::ok, 11};
//   std::string head;                                   // reused from request to request
//   writeResponseHead(res, httpDate(std::chrono::system_clock::now()), head);
//   auto& socket = given<boost::asio::ip::tcp::socket>();
//   std::array<boost::asio::const_buffer, 2> pieces{boost::asio::buffer(head), bodyBuffer(res)};
//   boost::asio::async_write(socket, pieces, [](boost::system::error_code, std::size_t) {});
//
// The result is what Beast's serializer writes for the same message with the Date field
// set last: "HTTP/1.1 200 OK\r\n", every field as "Name: value\r\n" in order, then the
// Date line and an empty line. A Date field already in the message is replaced.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "client/http/http_types.h"

namespace mossgate::client {

// Replaces `out` with the head of `res`; keeps `out`'s capacity.
void writeResponseHead(const Response& res, std::string_view date, std::string& out);

// The body's bytes, empty when there is none (HEAD).
inline boost::asio::const_buffer bodyBuffer(const Response& res) {
  const SharedBody::value_type& body = res.body();
  return body ? boost::asio::const_buffer(body->data(), body->size()) : boost::asio::const_buffer();
}

}  // namespace mossgate::client
