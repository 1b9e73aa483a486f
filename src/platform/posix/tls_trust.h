// The TLS settings every HTTPS connection of the process is made with: TLS 1.2 or
// later, the peer verified against the system's trust store (OpenSSL's defaults, which
// SSL_CERT_FILE and SSL_CERT_DIR replace), buffers released while a connection idles.
//
//   #include <boost/asio/io_context.hpp>
//   #include <boost/asio/ip/tcp.hpp>
//   #include <boost/asio/ssl/stream.hpp>
//   boost::asio::io_context io;
//   auto tls = clientTls();              // built once per trust setting, then shared
//   boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, *tls->context);
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "core/result.h"

namespace mossgate::platform::posix {

struct ClientTls {
  std::shared_ptr<boost::asio::ssl::context> context;
  // Names the trust settings the context was made with; a pooled connection is only
  // reused under the same ones.
  std::string trust;
};

// The context for the current values of SSL_CERT_FILE and SSL_CERT_DIR. Loading the
// trust store is costly, so a context is kept until those values change.
core::Result<ClientTls> clientTls();

}  // namespace mossgate::platform::posix
