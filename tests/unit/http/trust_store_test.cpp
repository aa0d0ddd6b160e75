// Where TLS anchors come from: the SSL_CERT_FILE / SSL_CERT_DIR override, the
// descriptions, the keychain's trust decision and the adding of DER
// certificates to OpenSSL stores, with certificates made here and the cloud
// simulator's real CA and server on loopback.

#include "http/trust_store.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/tls_setup.h"
#include "support/cloudsim_process.h"
#include "support/read_text.h"

namespace ostra::http {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate with its key: a CA when `issuer` is null (self-signed), else
// a server certificate for 127.0.0.1 signed by it.
struct TestCert {
  KeyPtr key;
  X509Ptr cert;

  std::string Der() const {
    unsigned char* buf = nullptr;
    const int n = i2d_X509(cert.get(), &buf);
    std::string out(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    return out;
  }
};

TestCert MakeCert(const std::string& cn, const TestCert* issuer) {
  static long serial = 1;
  TestCert t;
  t.key.reset(EVP_EC_gen("P-256"));
  t.cert.reset(X509_new());
  X509* c = t.cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, t.key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  if (issuer == nullptr) {
    AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(c, signer, NID_subject_alt_name, "IP:127.0.0.1");
  }
  EXPECT_GT(X509_sign(c, issuer ? issuer->key.get() : t.key.get(), EVP_sha256()), 0);
  return t;
}

// X509_V_OK when `leaf` verifies against `store`, else OpenSSL's reason.
int Verify(X509_STORE* store, const TestCert& leaf) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.cert.get(), nullptr);
  const int ok = X509_verify_cert(ctx);
  const int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  return ok == 1 ? X509_V_OK : err;
}

std::string PemToDer(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!cert) return {};
  unsigned char* buf = nullptr;
  const int n = i2d_X509(cert.get(), &buf);
  std::string out(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// A blocking TLS handshake to 127.0.0.1:`port` with `ctx` and the agent's
// peer-name check; the verification result (X509_V_OK on success), or -1 when
// the handshake failed for another reason.
long HandshakeWith(SSL_CTX* ctx, int port) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  SSL* ssl = SSL_new(ctx);
  long result = -1;
  if (SetTlsPeerName(ssl, "127.0.0.1") && SSL_set_fd(ssl, fd) == 1) {
    const int rc = SSL_connect(ssl);
    result = rc == 1 ? X509_V_OK : SSL_get_verify_result(ssl);
    if (rc != 1 && result == X509_V_OK) result = -1;
  }
  SSL_free(ssl);
  ::close(fd);
  return result;
}

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

TEST(TrustStoreTest, OverrideSelection) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string file, dir;
    bool active;
  };
  const std::vector<Case> cases = {
      {{}, "", "", false},
      {{{"SSL_CERT_FILE", "/x/ca.pem"}}, "/x/ca.pem", "", true},
      {{{"SSL_CERT_DIR", "/x/certs"}}, "", "/x/certs", true},
      {{{"SSL_CERT_FILE", "/x/ca.pem"}, {"SSL_CERT_DIR", "/x/certs"}}, "/x/ca.pem", "/x/certs", true},
      // Set but empty counts as unset: the system's store applies.
      {{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}, "", "", false},
      {{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", "/x/certs"}}, "", "/x/certs", true},
      {{{"SSL_CERT", "/x/ca.pem"}, {"ssl_cert_file", "/y"}}, "", "", false},
  };
  for (const auto& c : cases) {
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    const TrustOverride o = ReadTrustOverride(lookup);
    EXPECT_EQ(o.cert_file, c.file) << c.file << "|" << c.dir;
    EXPECT_EQ(o.cert_dir, c.dir) << c.file << "|" << c.dir;
    EXPECT_EQ(o.Active(), c.active) << c.file << "|" << c.dir;
  }
}

TEST(TrustStoreTest, Descriptions) {
  EXPECT_EQ(OverrideDescription({"/x/ca.pem", ""}, "/etc/ssl/cert.pem", "/etc/ssl/certs"),
            "file /x/ca.pem (SSL_CERT_FILE), directory /etc/ssl/certs (default)");
  EXPECT_EQ(OverrideDescription({"", "/x/certs"}, "/etc/ssl/cert.pem", "/etc/ssl/certs"),
            "file /etc/ssl/cert.pem (default), directory /x/certs (SSL_CERT_DIR)");
  EXPECT_EQ(OpenSslDefaultDescription("/usr/lib/ssl/cert.pem", "/usr/lib/ssl/certs"),
            "OpenSSL default paths: file /usr/lib/ssl/cert.pem, directory /usr/lib/ssl/certs");

  KeychainAnchors anchors;
  DerAddCounts counts;
  counts.added = 152;
  EXPECT_EQ(KeychainDescription(anchors, counts, {}),
            "macOS keychain (system roots and admin-trusted certificates): 152 certificates");
  counts.added = 1;
  counts.skipped = 2;
  anchors.denied = 1;
  anchors.undecided = 3;
  EXPECT_EQ(KeychainDescription(anchors, counts, {"user trust settings unreadable (OSStatus -25293)"}),
            "macOS keychain (system roots and admin-trusted certificates): 1 certificate; left out: 1 denied by "
            "trust settings, 3 not trusted for TLS, 2 unreadable; user trust settings unreadable (OSStatus -25293)");
}

TEST(TrustStoreTest, DerCertificatesBecomeAnchorsCounted) {
  const TestCert a = MakeCert("Test CA A", nullptr);
  const TestCert b = MakeCert("Test CA B", nullptr);
  const TestCert c = MakeCert("Test CA C", nullptr);
  const TestCert leaf_a = MakeCert("leaf of A", &a);
  const TestCert leaf_b = MakeCert("leaf of B", &b);
  const TestCert leaf_c = MakeCert("leaf of C", &c);

  StorePtr store(X509_STORE_new());
  const std::string truncated = a.Der().substr(0, a.Der().size() / 2);
  const DerAddCounts counts =
      AddDerCertificates(store.get(), {a.Der(), b.Der(), a.Der(), "not a certificate", truncated, a.Der() + "x", ""});
  EXPECT_EQ(counts.added, 2u);
  EXPECT_EQ(counts.duplicates, 1u);
  EXPECT_EQ(counts.skipped, 4u);
  EXPECT_EQ(Verify(store.get(), leaf_a), X509_V_OK);
  EXPECT_EQ(Verify(store.get(), leaf_b), X509_V_OK);
  EXPECT_EQ(Verify(store.get(), leaf_c), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  // Adding what a store already holds is no error.
  const DerAddCounts again = AddDerCertificates(store.get(), {b.Der()});
  EXPECT_EQ(again.added, 1u);
  EXPECT_EQ(again.skipped, 0u);
  EXPECT_EQ(AddDerCertificates(store.get(), {}).added, 0u);
}

TEST(TrustStoreTest, TrustSettingsDecision) {
  auto entry = [](std::optional<int32_t> result) {
    TrustSettingsEntry e;
    e.result = result;
    return e;
  };
  TrustSettingsEntry tls_policy = entry(std::nullopt);
  tls_policy.has_policy = true;
  tls_policy.policy_is_tls = true;
  TrustSettingsEntry other_policy = entry(kTrustSettingsResultTrustRoot);
  other_policy.has_policy = true;  // e.g. S/MIME
  TrustSettingsEntry one_app = entry(kTrustSettingsResultTrustRoot);
  one_app.has_application = true;
  TrustSettingsEntry one_host = entry(kTrustSettingsResultTrustRoot);
  one_host.has_policy = one_host.policy_is_tls = one_host.has_policy_string = true;
  TrustSettingsEntry signing_only = entry(kTrustSettingsResultTrustRoot);
  signing_only.key_usage_signs_certs = false;
  TrustSettingsEntry deny_other_policy = entry(kTrustSettingsResultDeny);
  deny_other_policy.has_policy = true;

  struct Case {
    const char* what;
    std::vector<TrustSettingsEntry> entries;
    TrustDecision want;
  };
  const std::vector<Case> cases = {
      {"no dictionaries: always trusted", {}, TrustDecision::kTrust},
      {"no result key: trust as root", {entry(std::nullopt)}, TrustDecision::kTrust},
      {"trust root", {entry(kTrustSettingsResultTrustRoot)}, TrustDecision::kTrust},
      {"trust as root", {entry(kTrustSettingsResultTrustAsRoot)}, TrustDecision::kTrust},
      {"deny", {entry(kTrustSettingsResultDeny)}, TrustDecision::kDeny},
      {"unspecified", {entry(kTrustSettingsResultUnspecified)}, TrustDecision::kUnspecified},
      {"invalid", {entry(kTrustSettingsResultInvalid)}, TrustDecision::kUnspecified},
      {"the TLS policy", {tls_policy}, TrustDecision::kTrust},
      {"another policy only", {other_policy}, TrustDecision::kUnspecified},
      {"one application only", {one_app}, TrustDecision::kUnspecified},
      {"one host name only", {one_host}, TrustDecision::kUnspecified},
      {"a key usage without certificate signing", {signing_only}, TrustDecision::kUnspecified},
      {"deny wins over trust",
       {entry(kTrustSettingsResultTrustRoot), entry(kTrustSettingsResultDeny)},
       TrustDecision::kDeny},
      {"a deny for another policy does not count", {deny_other_policy, tls_policy}, TrustDecision::kTrust},
      {"unspecified then trust", {entry(kTrustSettingsResultUnspecified), tls_policy}, TrustDecision::kTrust},
  };
  for (const auto& c : cases) EXPECT_EQ(DecideTrust(c.entries), c.want) << c.what;
}

TEST(TrustStoreTest, KeychainAnchorsHonourTrustSettings) {
  const TestCert root1 = MakeCert("System Root 1", nullptr);
  const TestCert root2 = MakeCert("System Root 2", nullptr);
  const TestCert proxy = MakeCert("Company Proxy CA", nullptr);
  const TestCert smime = MakeCert("Mail CA", nullptr);
  const TestCert unread = MakeCert("Unreadable CA", nullptr);
  const TestCert user_ca = MakeCert("User CA", nullptr);

  TrustSettingsEntry deny;
  deny.result = kTrustSettingsResultDeny;
  TrustSettingsEntry smime_only;
  smime_only.has_policy = true;
  KeychainCertificates k;
  k.system_roots = {root1.Der(), root2.Der()};
  k.admin = {MarkedCertificate{proxy.Der(), {}, true}, MarkedCertificate{root2.Der(), {deny}, true},
             MarkedCertificate{smime.Der(), {smime_only}, true}, MarkedCertificate{unread.Der(), {}, false}};
  k.user = {MarkedCertificate{user_ca.Der(), {}, true}, MarkedCertificate{proxy.Der(), {}, true}};

  const KeychainAnchors a = SelectKeychainAnchors(k);
  EXPECT_EQ(a.der, (std::vector<std::string>{root1.Der(), proxy.Der(), user_ca.Der(), proxy.Der()}));
  EXPECT_EQ(a.trusted_marked, 3u);
  EXPECT_EQ(a.denied, 1u);
  EXPECT_EQ(a.undecided, 2u);

  // A user's deny drops a certificate an admin trusts, and a system root.
  k.user.push_back(MarkedCertificate{proxy.Der(), {deny}, true});
  k.user.push_back(MarkedCertificate{root1.Der(), {deny}, true});
  const KeychainAnchors b = SelectKeychainAnchors(k);
  EXPECT_EQ(b.der, (std::vector<std::string>{user_ca.Der()}));
  EXPECT_EQ(b.denied, 3u);
}

TEST(TrustStoreTest, CachedAnchorsReadOnceAfterSuccessAndFillEveryStore) {
  const TestCert root = MakeCert("System Root", nullptr);
  const TestCert proxy = MakeCert("Company Proxy CA", nullptr);
  const TestCert denied = MakeCert("Denied CA", nullptr);
  const TestCert stranger = MakeCert("Stranger CA", nullptr);
  TrustSettingsEntry deny;
  deny.result = kTrustSettingsResultDeny;

  int reads = 0;
  CachedAnchors cache([&]() -> Result<KeychainCertificates> {
    if (++reads == 1) return Fail("SecTrustCopyAnchorCertificates: OSStatus -25291");
    KeychainCertificates k;
    k.system_roots = {root.Der(), denied.Der(), "junk"};
    k.admin = {MarkedCertificate{proxy.Der(), {}, true}, MarkedCertificate{denied.Der(), {deny}, true}};
    return k;
  });

  StorePtr first(X509_STORE_new());
  auto failed = cache.AddTo(first.get());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "cannot read the keychain: SecTrustCopyAnchorCertificates: OSStatus -25291");

  for (int i = 0; i < 3; ++i) {
    StorePtr store(X509_STORE_new());
    auto info = cache.AddTo(store.get());
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->kind, TrustStoreKind::kKeychain);
    EXPECT_EQ(info->certificates, 2u);
    EXPECT_EQ(info->description,
              "macOS keychain (system roots and admin-trusted certificates): 2 certificates; left out: 1 denied by "
              "trust settings, 1 unreadable");
    EXPECT_EQ(Verify(store.get(), MakeCert("server", &root)), X509_V_OK);
    EXPECT_EQ(Verify(store.get(), MakeCert("behind the proxy", &proxy)), X509_V_OK);
    EXPECT_EQ(Verify(store.get(), MakeCert("denied", &denied)), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    EXPECT_EQ(Verify(store.get(), MakeCert("stranger", &stranger)), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  }
  EXPECT_EQ(reads, 2);
}

TEST(TrustStoreTest, KeychainWithoutTlsAnchorsIsAnError) {
  int reads = 0;
  CachedAnchors cache([&]() -> Result<KeychainCertificates> {
    ++reads;
    KeychainCertificates k;
    k.system_roots = {"junk"};
    return k;
  });
  StorePtr store(X509_STORE_new());
  for (int i = 0; i < 2; ++i) {
    auto info = cache.AddTo(store.get());
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message, "the keychain holds no certificate trusted for TLS");
  }
  EXPECT_EQ(reads, 2);  // not kept: read again next time
}

TEST(TrustStoreTest, SystemStoreOnThisSystemIsOpenSslsDefaultPaths) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  auto info = ConfigureTrustStore(ctx.get(), TrustOverride{});
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->kind, TrustStoreKind::kOpenSslDefault);
  EXPECT_EQ(info->description, "OpenSSL default paths: file " + std::string(X509_get_default_cert_file()) +
                                   ", directory " + X509_get_default_cert_dir());
}

// Against the cloud simulator's real server: its CA given as SSL_CERT_FILE, as
// a directory's file, or as DER certificates the way the keychain hands them
// over, is what the handshake trusts; another CA is not.
TEST(TrustStoreTest, HandshakesWithTheSimulatorTrustWhatTheStoreHolds) {
  testing::CloudSimOptions options;
  options.tls = true;
  testing::CloudSimProcess sim(options);
  testing::CloudSimProcess other(options);
  const int port = PortOf(sim.base_url());

  struct Case {
    const char* what;
    TrustOverride o;
    long want;
  };
  const std::vector<Case> cases = {
      {"the simulator's CA file", {sim.ca_file(), ""}, X509_V_OK},
      {"another CA file", {other.ca_file(), ""}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"a file that does not exist", {sim.ca_file() + ".missing", ""}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : cases) {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    auto info = ConfigureTrustStore(ctx.get(), c.o);
    ASSERT_TRUE(info.has_value()) << c.what << ": " << info.error().message;
    EXPECT_EQ(info->kind, TrustStoreKind::kOverride) << c.what;
    EXPECT_EQ(info->cert_file, c.o.cert_file) << c.what;
    EXPECT_EQ(HandshakeWith(ctx.get(), port), c.want) << c.what;
  }

  const std::string sim_der = PemToDer(testing_support::ReadText(sim.ca_file()));
  const std::string other_der = PemToDer(testing_support::ReadText(other.ca_file()));
  ASSERT_FALSE(sim_der.empty());
  ASSERT_FALSE(other_der.empty());
  for (const auto& [anchors, want] : std::vector<std::pair<std::vector<std::string>, long>>{
           {{other_der, sim_der}, X509_V_OK}, {{other_der}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY}}) {
    CachedAnchors cache([&]() -> Result<KeychainCertificates> {
      KeychainCertificates k;
      k.admin = {};
      for (const auto& der : anchors) k.admin.push_back(MarkedCertificate{der, {}, true});
      return k;
    });
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    auto info = cache.AddTo(SSL_CTX_get_cert_store(ctx.get()));
    ASSERT_TRUE(info.has_value()) << info.error().message;
    EXPECT_EQ(info->certificates, anchors.size());
    EXPECT_EQ(HandshakeWith(ctx.get(), port), want) << anchors.size();
  }
}

}  // namespace
}  // namespace ostra::http
