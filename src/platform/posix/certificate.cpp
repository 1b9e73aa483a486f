/*
 * Accepts bytes only when OpenSSL decodes a certificate that ends exactly where they end.
 */
#include "platform/certificate.h"

#include <openssl/x509.h>

namespace mossgate::platform {

bool parsesAsCertificate(std::string_view der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (cert == nullptr) return false;
  // d2i_X509 advances the cursor past what it decoded, so trailing bytes give false.
  bool whole = cursor == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  X509_free(cert);
  return whole;
}

}  // namespace mossgate::platform
