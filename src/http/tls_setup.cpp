#include "http/tls_setup.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

namespace ostra::http {

namespace {

bool IsIPAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Result<TrustStoreInfo> ConfigureClientTls(SSL_CTX* ctx) {
  auto info = ConfigureTrustStore(ctx, ReadTrustOverride());
  if (!info) return info;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return Fail("cannot require TLS 1.2");
  return info;
}

bool SetTlsPeerName(SSL* ssl, const std::string& host) {
  if (IsIPAddress(host)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string TlsVerifyError(SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_OK) return "";
  return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
}

}  // namespace ostra::http
