#pragma once

// The one trust configuration of every TLS connection the agent opens (the
// WebSocket session, enrollment, the latency probe): the system trust store
// (the keychain on macOS, OpenSSL's default paths elsewhere; SSL_CERT_FILE /
// SSL_CERT_DIR replace it, trust_store.h), peer verification, TLS 1.2 or
// later, SNI and a host-name check. Plain OpenSSL, no Asio.

#include <openssl/ssl.h>

#include <string>

#include "http/trust_store.h"

namespace ostra::http {

// Trust store, peer verification and minimum version on a client context;
// which trust store it is. An error when the trust store cannot be loaded.
Result<TrustStoreInfo> ConfigureClientTls(SSL_CTX* ctx);

// SNI (unless `host` is an IP address) and the host-name (or IP) check for
// one connection. False when OpenSSL refuses the name.
bool SetTlsPeerName(SSL* ssl, const std::string& host);

// The text of a failed handshake: "tls: failed to verify certificate: <why>"
// when verification failed, else empty.
std::string TlsVerifyError(SSL* ssl);

}  // namespace ostra::http
