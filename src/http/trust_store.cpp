#include "http/trust_store.h"

#include <fmt/format.h>
#include <openssl/err.h>

#include <cstdlib>
#include <set>
#include <string_view>

namespace ostra::http {

namespace {

constexpr const char* kCertFileEnv = "SSL_CERT_FILE";
constexpr const char* kCertDirEnv = "SSL_CERT_DIR";

bool Applies(const TrustSettingsEntry& e) {
  if (e.has_policy && !e.policy_is_tls) return false;
  if (e.has_application || e.has_policy_string) return false;
  return e.key_usage_signs_certs;
}

std::string Plural(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

TrustOverride ReadTrustOverride(const EnvLookup& lookup) {
  auto get = [&](const char* name) -> std::string {
    const char* v = lookup ? lookup(name) : std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  return TrustOverride{get(kCertFileEnv), get(kCertDirEnv)};
}

std::string OverrideDescription(const TrustOverride& o, const std::string& default_file,
                                const std::string& default_dir) {
  auto part = [](const char* kind, const std::string& value, const char* env, const std::string& fallback) {
    if (!value.empty()) return fmt::format("{} {} ({})", kind, value, env);
    return fmt::format("{} {} (default)", kind, fallback);
  };
  return part("file", o.cert_file, kCertFileEnv, default_file) + ", " +
         part("directory", o.cert_dir, kCertDirEnv, default_dir);
}

std::string OpenSslDefaultDescription(const std::string& default_file, const std::string& default_dir) {
  return fmt::format("OpenSSL default paths: file {}, directory {}", default_file, default_dir);
}

std::string OpenSslDefaultCertFile() { return X509_get_default_cert_file(); }
std::string OpenSslDefaultCertDir() { return X509_get_default_cert_dir(); }

ParsedCertificates ParseDerCertificates(const std::vector<std::string>& der) {
  ParsedCertificates out;
  std::set<std::string_view> seen;
  for (const std::string& blob : der) {
    if (!seen.insert(blob).second) {
      ++out.counts.duplicates;
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
    const auto* const start = p;
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(blob.size())));
    // One whole certificate: trailing bytes mean the blob is something else.
    if (!cert || p - start != static_cast<std::ptrdiff_t>(blob.size())) {
      ++out.counts.skipped;
      continue;
    }
    out.certs.push_back(std::move(cert));
    ++out.counts.added;
  }
  ERR_clear_error();
  return out;
}

namespace {

// Adds parsed certificates to a store; the ones it refuses move from added to
// skipped.
void AddParsed(X509_STORE* store, const std::vector<X509Ptr>& certs, DerAddCounts& counts) {
  for (const auto& cert : certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      --counts.added;
      ++counts.skipped;
    }
  }
  ERR_clear_error();
}

}  // namespace

DerAddCounts AddDerCertificates(X509_STORE* store, const std::vector<std::string>& der) {
  ParsedCertificates parsed = ParseDerCertificates(der);
  AddParsed(store, parsed.certs, parsed.counts);
  return parsed.counts;
}

TrustDecision DecideTrust(const std::vector<TrustSettingsEntry>& entries) {
  // "An empty trust settings array means always trust this certificate."
  if (entries.empty()) return TrustDecision::kTrust;
  bool trusted = false;
  for (const auto& e : entries) {
    if (!Applies(e)) continue;
    const int32_t result = e.result.value_or(kTrustSettingsResultTrustRoot);
    if (result == kTrustSettingsResultDeny) return TrustDecision::kDeny;
    if (result == kTrustSettingsResultTrustRoot || result == kTrustSettingsResultTrustAsRoot) trusted = true;
  }
  return trusted ? TrustDecision::kTrust : TrustDecision::kUnspecified;
}

KeychainAnchors SelectKeychainAnchors(const KeychainCertificates& keychain) {
  KeychainAnchors out;
  std::set<std::string_view> denied;
  std::vector<const std::string*> trusted;
  for (const auto* domain : {&keychain.admin, &keychain.user}) {
    for (const MarkedCertificate& m : *domain) {
      const TrustDecision d = m.settings_read ? DecideTrust(m.settings) : TrustDecision::kUnspecified;
      if (d == TrustDecision::kDeny) {
        denied.insert(m.der);
      } else if (d == TrustDecision::kTrust) {
        trusted.push_back(&m.der);
      } else {
        ++out.undecided;
      }
    }
  }
  out.denied = denied.size();
  for (const std::string& der : keychain.system_roots) {
    if (denied.count(der) == 0) out.der.push_back(der);
  }
  for (const std::string* der : trusted) {
    if (denied.count(*der) != 0) continue;
    out.der.push_back(*der);
    ++out.trusted_marked;
  }
  return out;
}

std::string KeychainDescription(const KeychainAnchors& anchors, const DerAddCounts& counts,
                                const std::vector<std::string>& problems) {
  std::string text = "macOS keychain (system roots and admin-trusted certificates): " +
                     Plural(counts.added, "certificate", "certificates");
  std::vector<std::string> left_out;
  if (anchors.denied > 0) left_out.push_back(fmt::format("{} denied by trust settings", anchors.denied));
  if (anchors.undecided > 0) left_out.push_back(fmt::format("{} not trusted for TLS", anchors.undecided));
  if (counts.skipped > 0) left_out.push_back(fmt::format("{} unreadable", counts.skipped));
  if (!left_out.empty()) {
    text += "; left out: ";
    for (size_t i = 0; i < left_out.size(); ++i) text += (i ? ", " : "") + left_out[i];
  }
  for (const auto& p : problems) text += "; " + p;
  return text;
}

Result<TrustStoreInfo> CachedAnchors::AddTo(X509_STORE* store) {
  std::shared_ptr<const Loaded> loaded;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!loaded_) {
      auto keychain = read_();
      if (!keychain) return FailWrap("cannot read the keychain", keychain.error());
      const KeychainAnchors anchors = SelectKeychainAnchors(*keychain);
      ParsedCertificates parsed = ParseDerCertificates(anchors.der);
      if (parsed.certs.empty()) return Fail("the keychain holds no certificate trusted for TLS");
      auto fresh = std::make_shared<Loaded>();
      fresh->info.kind = TrustStoreKind::kKeychain;
      fresh->info.certificates = parsed.certs.size();
      fresh->info.description = KeychainDescription(anchors, parsed.counts, keychain->problems);
      fresh->certs = std::move(parsed.certs);
      loaded_ = std::move(fresh);
    }
    loaded = loaded_;
  }
  for (const auto& cert : loaded->certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      ERR_clear_error();
      return Fail("cannot add a keychain certificate to the TLS trust store");
    }
  }
  return loaded->info;
}

Result<TrustStoreInfo> ConfigureTrustStore(SSL_CTX* ctx, const TrustOverride& o) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) return Fail("no certificate store");
  if (!o.Active()) return LoadSystemAnchors(store);

  // What OpenSSL's own default paths do with SSL_CERT_FILE / SSL_CERT_DIR:
  // the variable's location where set, the compiled-in one for the other; a
  // location that cannot be read adds nothing (verification then fails and
  // says so).
  TrustStoreInfo info;
  info.kind = TrustStoreKind::kOverride;
  info.cert_file = o.cert_file;
  info.cert_dir = o.cert_dir;
  const std::string file = o.cert_file.empty() ? OpenSslDefaultCertFile() : o.cert_file;
  const std::string dir = o.cert_dir.empty() ? OpenSslDefaultCertDir() : o.cert_dir;
  X509_LOOKUP* by_file = X509_STORE_add_lookup(store, X509_LOOKUP_file());
  if (by_file == nullptr) return Fail("cannot add a file lookup to the certificate store");
  (void)X509_LOOKUP_load_file(by_file, file.c_str(), X509_FILETYPE_PEM);
  X509_LOOKUP* by_dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (by_dir == nullptr) return Fail("cannot add a directory lookup to the certificate store");
  (void)X509_LOOKUP_add_dir(by_dir, dir.c_str(), X509_FILETYPE_PEM);
  ERR_clear_error();
  info.description = OverrideDescription(o, OpenSslDefaultCertFile(), OpenSslDefaultCertDir());
  return info;
}

}  // namespace ostra::http
