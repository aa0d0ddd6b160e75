#pragma once

// Where the anchors of every TLS connection come from. SSL_CERT_FILE /
// SSL_CERT_DIR, when set, name them explicitly on every system. Otherwise the
// system's own store: on macOS the keychain (Apple's roots and the
// certificates an administrator or a configuration profile marked trusted),
// which OpenSSL never reads by itself, so trust_store_darwin.cpp copies them
// out of the Security framework; elsewhere OpenSSL's default file and
// directory (trust_store_linux.cpp).
//
// Everything but the platform's own reading lives here, shared and tested on
// every system: the choice of the override, the descriptions, the trust
// decision over the keychain's trust settings, and the adding of DER
// certificates to an OpenSSL store.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace ostra::http {

enum class TrustStoreKind {
  kKeychain,        // macOS: the keychain's anchors
  kOpenSslDefault,  // OpenSSL's compiled-in default file and directory
  kOverride,        // SSL_CERT_FILE / SSL_CERT_DIR
};

struct TrustStoreInfo {
  TrustStoreKind kind = TrustStoreKind::kOpenSslDefault;
  // For people, e.g. "macOS keychain (system roots and admin-trusted
  // certificates): 152 certificates".
  std::string description;
  // For the override: what the variables name (empty when unset).
  std::string cert_file;
  std::string cert_dir;
  // Certificates put into the store (the keychain only; OpenSSL reads its
  // directory lazily, so no count there).
  size_t certificates = 0;
};

// SSL_CERT_FILE / SSL_CERT_DIR as this process sees them. A variable counts
// when it is set and not empty; the override applies when either counts.
struct TrustOverride {
  std::string cert_file;
  std::string cert_dir;
  bool Active() const { return !cert_file.empty() || !cert_dir.empty(); }
};

// The override from an environment lookup (`lookup` returns null for unset);
// the default reads the process environment.
using EnvLookup = std::function<const char*(const char*)>;
TrustOverride ReadTrustOverride(const EnvLookup& lookup = nullptr);

// "file /x/ca.pem (SSL_CERT_FILE), directory /usr/lib/ssl/certs (default)":
// each location with where it came from; `default_file` / `default_dir` are
// OpenSSL's compiled-in ones, which fill in the variable that is not set.
std::string OverrideDescription(const TrustOverride& o, const std::string& default_file,
                                const std::string& default_dir);

// "OpenSSL default paths: file /usr/lib/ssl/cert.pem, directory /usr/lib/ssl/certs".
std::string OpenSslDefaultDescription(const std::string& default_file, const std::string& default_dir);

// OpenSSL's compiled-in default certificate file and directory.
std::string OpenSslDefaultCertFile();
std::string OpenSslDefaultCertDir();

// ------------------------------------------------------------ DER certificates

struct DerAddCounts {
  size_t added = 0;       // now in the store
  size_t duplicates = 0;  // the same bytes given before in the list
  size_t skipped = 0;     // not one whole DER certificate, or refused by the store
};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct ParsedCertificates {
  std::vector<X509Ptr> certs;  // in the order given, duplicates left out
  DerAddCounts counts;         // `added` counts `certs`
};

// Each DER certificate of `der` parsed; unreadable ones and repeats counted.
ParsedCertificates ParseDerCertificates(const std::vector<std::string>& der);

// Adds each DER certificate of `der` to `store` as a trust anchor.
DerAddCounts AddDerCertificates(X509_STORE* store, const std::vector<std::string>& der);

// ------------------------------------------------------ keychain trust settings

// One usage-constraints dictionary of a certificate's trust settings in the
// admin or user domain, reduced to what decides TLS trust.
struct TrustSettingsEntry {
  bool has_policy = false;            // kSecTrustSettingsPolicy present
  bool policy_is_tls = false;         // ... and it is Apple's SSL (TLS) policy
  bool has_application = false;       // kSecTrustSettingsApplication: one app only
  bool has_policy_string = false;     // kSecTrustSettingsPolicyString: one host name only
  bool key_usage_signs_certs = true;  // kSecTrustSettingsKeyUsage absent or allows signing certificates
  std::optional<int32_t> result;      // kSecTrustSettingsResult; absent means "trust as root"
};

// SecTrustSettingsResult's values (Apple's SecTrustSettings.h).
inline constexpr int32_t kTrustSettingsResultInvalid = 0;
inline constexpr int32_t kTrustSettingsResultTrustRoot = 1;
inline constexpr int32_t kTrustSettingsResultTrustAsRoot = 2;
inline constexpr int32_t kTrustSettingsResultDeny = 3;
inline constexpr int32_t kTrustSettingsResultUnspecified = 4;

enum class TrustDecision { kTrust, kDeny, kUnspecified };

// What a certificate's trust settings say for a TLS server's chain. No
// dictionaries at all: always trusted. Only the dictionaries that apply count
// (no policy or the TLS policy, not narrowed to one application or one host
// name, a key usage that includes signing certificates); a Deny among them
// wins, else a TrustRoot / TrustAsRoot trusts, else (Unspecified, Invalid or
// nothing applies) the settings say nothing and the certificate is not added.
TrustDecision DecideTrust(const std::vector<TrustSettingsEntry>& entries);

// A certificate an administrator or a user gave trust settings to.
struct MarkedCertificate {
  std::string der;
  std::vector<TrustSettingsEntry> settings;
  bool settings_read = true;  // false: its settings could not be read (not added)
};

// What the keychain holds, read by the platform code.
struct KeychainCertificates {
  std::vector<std::string> system_roots;  // SecTrustCopyAnchorCertificates
  std::vector<MarkedCertificate> admin;   // kSecTrustSettingsDomainAdmin
  std::vector<MarkedCertificate> user;    // kSecTrustSettingsDomainUser
  // A domain that could not be listed, e.g. "admin trust settings: OSStatus -25300".
  std::vector<std::string> problems;
};

struct KeychainAnchors {
  std::vector<std::string> der;  // the anchors, system roots first
  size_t trusted_marked = 0;     // admin or user certificates trusted
  size_t denied = 0;             // certificates whose settings deny trust (also dropped from the roots)
  size_t undecided = 0;          // marked certificates whose settings say nothing for TLS
};

// The anchors: the system roots and the trusted marked certificates, minus
// every certificate an admin or user setting denies.
KeychainAnchors SelectKeychainAnchors(const KeychainCertificates& keychain);

// "macOS keychain (system roots and admin-trusted certificates): N
// certificates", with what was left out when anything was.
std::string KeychainDescription(const KeychainAnchors& anchors, const DerAddCounts& counts,
                                const std::vector<std::string>& problems);

// The keychain's anchors parsed once and added to every store asked for.
// `read` is called until it succeeds (a daemon that starts before the
// keychain can be read tries again at its next connection); after that, the
// certificates are kept for the life of the process.
class CachedAnchors {
 public:
  using Reader = std::function<Result<KeychainCertificates>()>;
  explicit CachedAnchors(Reader read) : read_(std::move(read)) {}

  Result<TrustStoreInfo> AddTo(X509_STORE* store);

 private:
  struct Loaded {
    std::vector<X509Ptr> certs;
    TrustStoreInfo info;
  };
  Reader read_;
  std::mutex mu_;
  std::shared_ptr<const Loaded> loaded_;
};

// ----------------------------------------------------------------- the platform

// Puts the system's anchors into `store`: trust_store_darwin.cpp (the
// keychain) or trust_store_linux.cpp (OpenSSL's default paths).
Result<TrustStoreInfo> LoadSystemAnchors(X509_STORE* store);

// The trust store of one client context: the override when set, else the
// system's anchors.
Result<TrustStoreInfo> ConfigureTrustStore(SSL_CTX* ctx, const TrustOverride& o);

}  // namespace ostra::http
