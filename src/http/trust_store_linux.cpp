// The system's anchors where OpenSSL's own configuration is the system's:
// its compiled-in default file and directory (on Debian /usr/lib/ssl/cert.pem
// and /usr/lib/ssl/certs, kept by ca-certificates). X509_STORE_set_default_paths
// is what SSL_CTX_set_default_verify_paths calls for the context's store.

#include <openssl/err.h>

#include "http/trust_store.h"

namespace ostra::http {

Result<TrustStoreInfo> LoadSystemAnchors(X509_STORE* store) {
  if (X509_STORE_set_default_paths(store) != 1) {
    ERR_clear_error();
    return Fail("cannot load OpenSSL's default certificate paths");
  }
  TrustStoreInfo info;
  info.kind = TrustStoreKind::kOpenSslDefault;
  info.description = OpenSslDefaultDescription(OpenSslDefaultCertFile(), OpenSslDefaultCertDir());
  return info;
}

}  // namespace ostra::http
