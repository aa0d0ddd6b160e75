#pragma once

// The one trust configuration of every TLS connection the agent opens (the
// WebSocket session, enrollment, the latency probe): the system trust store,
// which OpenSSL lets SSL_CERT_FILE / SSL_CERT_DIR replace, peer verification,
// TLS 1.2 or later, SNI and a host-name check. Plain OpenSSL, no Asio.

#include <openssl/ssl.h>

#include <string>

namespace ostra::http {

// Trust store, peer verification and minimum version on a client context.
// False when the trust store cannot be loaded.
bool ConfigureClientTls(SSL_CTX* ctx);

// SNI (unless `host` is an IP address) and the host-name (or IP) check for
// one connection. False when OpenSSL refuses the name.
bool SetTlsPeerName(SSL* ssl, const std::string& host);

// The text of a failed handshake: "tls: failed to verify certificate: <why>"
// when verification failed, else empty.
std::string TlsVerifyError(SSL* ssl);

}  // namespace ostra::http
