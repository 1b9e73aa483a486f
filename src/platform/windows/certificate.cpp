#include "platform/certificate.h"

#include <windows.h>
#include <wincrypt.h>

namespace mossgate::platform {

bool parsesAsCertificate(std::string_view der) {
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                     reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()));
  if (cert == nullptr) return false;
  CertFreeCertificateContext(cert);
  return true;
}

}  // namespace mossgate::platform
