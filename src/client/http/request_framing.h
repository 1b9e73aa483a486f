// What a request's header must hold before its body is read or a handler sees it: one
// Host (HTTP/1.1 makes a second one an error, and the host guard must not judge by
// either), and a body framed by Content-Length or by plain "chunked" alone.
//
//   #include <boost/beast/http/empty_body.hpp>
//   #include <boost/beast/http/parser.hpp>
//   http::request_parser<http::empty_body> parser;
//   if (auto refused = refusedFraming(parser.get().base())) return *refused;
#pragma once

#include <optional>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

namespace mossgate::client {

namespace http = boost::beast::http;

// The status to refuse the request with, or nothing when it may go on.
std::optional<http::status> refusedFraming(const http::request_header<>& head);

}  // namespace mossgate::client
