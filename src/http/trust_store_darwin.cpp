// The keychain's anchors, read through Apple's Security framework for
// OpenSSL, which never reads the keychain itself. Documented API only (Apple's
// "Certificate, Key, and Trust Services" reference, Security framework):
//  - SecTrustCopyAnchorCertificates: the anchor (root) certificates macOS
//    stores, the system's default set of anchors.
//  - SecTrustSettingsCopyCertificates with kSecTrustSettingsDomainAdmin and
//    kSecTrustSettingsDomainUser: the certificates an administrator, a
//    configuration profile or the user gave trust settings to
//    (errSecNoTrustSettings when there are none).
//  - SecTrustSettingsCopyTrustSettings: each one's usage-constraints
//    dictionaries (kSecTrustSettingsPolicy, kSecTrustSettingsApplication,
//    kSecTrustSettingsPolicyString, kSecTrustSettingsKeyUsage,
//    kSecTrustSettingsResult).
//  - SecPolicyCopyProperties, kSecPolicyOid, kSecPolicyAppleSSL: whether a
//    dictionary's policy is TLS.
//  - SecCertificateCopyData: a certificate's DER bytes.
// Every "Copy" result is released by its caller (CoreFoundation's ownership
// rule). The trust decision, the parsing into OpenSSL, the cache and the
// description are shared (trust_store.cpp) and tested on every system.

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/trust_store.h"

namespace ostra::http {

namespace {

// Releases one CoreFoundation reference (null allowed).
class CfHold {
 public:
  explicit CfHold(CFTypeRef r) : r_(r) {}
  ~CfHold() {
    if (r_ != nullptr) CFRelease(r_);
  }
  CfHold(const CfHold&) = delete;
  CfHold& operator=(const CfHold&) = delete;

 private:
  CFTypeRef r_;
};

std::string DerOf(SecCertificateRef cert) {
  CFDataRef data = SecCertificateCopyData(cert);
  if (data == nullptr) return {};
  CfHold hold(data);
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), static_cast<size_t>(CFDataGetLength(data)));
}

std::vector<SecCertificateRef> CertificatesIn(CFArrayRef array) {
  std::vector<SecCertificateRef> out;
  const CFIndex n = CFArrayGetCount(array);
  for (CFIndex i = 0; i < n; ++i) {
    const void* v = CFArrayGetValueAtIndex(array, i);
    if (v != nullptr && CFGetTypeID(v) == SecCertificateGetTypeID()) {
      out.push_back(static_cast<SecCertificateRef>(const_cast<void*>(v)));
    }
  }
  return out;
}

bool IsTlsPolicy(const void* value) {
  if (value == nullptr || CFGetTypeID(value) != SecPolicyGetTypeID()) return false;
  CFDictionaryRef props = SecPolicyCopyProperties(static_cast<SecPolicyRef>(const_cast<void*>(value)));
  if (props == nullptr) return false;
  CfHold hold(props);
  const void* oid = CFDictionaryGetValue(props, kSecPolicyOid);
  return oid != nullptr && CFEqual(oid, kSecPolicyAppleSSL);
}

bool Int32Of(const void* value, int32_t& out) {
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) return false;
  SInt32 v = 0;
  if (!CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &v)) return false;
  out = v;
  return true;
}

std::vector<TrustSettingsEntry> EntriesOf(CFArrayRef settings) {
  std::vector<TrustSettingsEntry> out;
  const CFIndex n = CFArrayGetCount(settings);
  for (CFIndex i = 0; i < n; ++i) {
    const void* v = CFArrayGetValueAtIndex(settings, i);
    if (v == nullptr || CFGetTypeID(v) != CFDictionaryGetTypeID()) continue;
    auto dict = static_cast<CFDictionaryRef>(v);
    TrustSettingsEntry e;
    if (const void* policy = CFDictionaryGetValue(dict, kSecTrustSettingsPolicy)) {
      e.has_policy = true;
      e.policy_is_tls = IsTlsPolicy(policy);
    }
    e.has_application = CFDictionaryContainsKey(dict, kSecTrustSettingsApplication);
    e.has_policy_string = CFDictionaryContainsKey(dict, kSecTrustSettingsPolicyString);
    int32_t usage = 0;
    if (Int32Of(CFDictionaryGetValue(dict, kSecTrustSettingsKeyUsage), usage)) {
      e.key_usage_signs_certs = (static_cast<uint32_t>(usage) & kSecTrustSettingsKeyUseSignCert) != 0;
    }
    int32_t result = 0;
    if (Int32Of(CFDictionaryGetValue(dict, kSecTrustSettingsResult), result)) e.result = result;
    out.push_back(e);
  }
  return out;
}

void ReadDomain(SecTrustSettingsDomain domain, const char* name, std::vector<MarkedCertificate>& out,
                std::vector<std::string>& problems) {
  CFArrayRef certs = nullptr;
  const OSStatus status = SecTrustSettingsCopyCertificates(domain, &certs);
  CfHold hold(certs);
  if (status == errSecNoTrustSettings || status == errSecItemNotFound) return;
  if (status != errSecSuccess || certs == nullptr) {
    problems.push_back(fmt::format("{} trust settings unreadable (OSStatus {})", name, status));
    return;
  }
  for (SecCertificateRef cert : CertificatesIn(certs)) {
    MarkedCertificate m;
    m.der = DerOf(cert);
    CFArrayRef settings = nullptr;
    const OSStatus s = SecTrustSettingsCopyTrustSettings(cert, domain, &settings);
    CfHold hold_settings(settings);
    if (s == errSecSuccess && settings != nullptr) {
      m.settings = EntriesOf(settings);
    } else {
      m.settings_read = false;
    }
    out.push_back(std::move(m));
  }
}

Result<KeychainCertificates> ReadKeychain() {
  KeychainCertificates out;
  CFArrayRef roots = nullptr;
  const OSStatus status = SecTrustCopyAnchorCertificates(&roots);
  CfHold hold(roots);
  if (status != errSecSuccess || roots == nullptr) {
    return Failf("SecTrustCopyAnchorCertificates: OSStatus {}", status);
  }
  for (SecCertificateRef cert : CertificatesIn(roots)) out.system_roots.push_back(DerOf(cert));
  ReadDomain(kSecTrustSettingsDomainAdmin, "admin", out.admin, out.problems);
  ReadDomain(kSecTrustSettingsDomainUser, "user", out.user, out.problems);
  return out;
}

}  // namespace

Result<TrustStoreInfo> LoadSystemAnchors(X509_STORE* store) {
  // Read once per process (the Security framework asks for its calls to be
  // serialised; the cache's lock does that), then kept: a CA a profile
  // installs later counts from the service's next start.
  static auto* const cache = new CachedAnchors(ReadKeychain);
  return cache->AddTo(store);
}

}  // namespace ostra::http
