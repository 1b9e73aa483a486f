/*
 * Keeps one client TLS context for the process and rebuilds it when the trust variables change.
 * Callers share it by shared_ptr, so a replaced context lives on until its last user lets go.
 */
#include "platform/posix/tls_trust.h"

#include <openssl/ssl.h>

#include <mutex>

#include "platform/system_info.h"

namespace mossgate::platform::posix {

namespace {

namespace ssl = boost::asio::ssl;

core::Result<std::shared_ptr<ssl::context>> makeContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return core::Error("cannot require TLS 1.2");
  }
  // An idle pooled connection then holds no read and write buffers.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  boost::system::error_code ec;
  // OpenSSL's default file and folder, each replaced by SSL_CERT_FILE / SSL_CERT_DIR.
  context->set_default_verify_paths(ec);
  if (ec) return core::Error("cannot load the trusted certificates: " + ec.message());
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

}  // namespace

core::Result<ClientTls> clientTls() {
  static std::mutex mu;
  static ClientTls cached;
  // The cache key: with only SSL_CERT_FILE=/a.pem set it is "file=/a.pem", a newline and "dir=".
  std::string trust = "file=" + environmentVariable("SSL_CERT_FILE").value_or("") +
                      "\ndir=" + environmentVariable("SSL_CERT_DIR").value_or("");
  // Held while building too, so simultaneous first callers load the store once. A failed build
  // leaves cached untouched, and the next call tries again.
  std::lock_guard lock(mu);
  if (cached.context && cached.trust == trust) return cached;
  auto context = makeContext();
  if (!context.ok()) return context.error();
  cached = ClientTls{std::move(*context), std::move(trust)};
  return cached;
}

}  // namespace mossgate::platform::posix
