/*
 * Builds a throwaway certificate authority in a temporary folder and issues leaf certificates from
 * it as PEM files. The constructor makes the CA key and its self-signed certificate; leaf() then
 * signs with that key and takes the next serial number. A failed step prints the OpenSSL error
 * queue and aborts the process, so callers have no error to handle. ScopedEnv and TrustCa point
 * environment variables at the CA file while they live and put the earlier values back afterwards.
 */
#include "zarnet_testing/test_ca.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace zarnet_testing {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

KeyPtr make_key() {
  KeyPtr key{EVP_EC_gen("P-256")};
  check(key != nullptr, "EC key generation");
  return key;
}

// The context supplies the keys that "hash" and "keyid:always" are worked out from. The subject's
// public key must therefore be set already, and the issuer must already carry its subject key
// identifier when the authority one is added.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  // The position -1 appends. X509_add_ext stores a copy, so the extension built here still has to
  // be freed.
  check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate without an issuer. The caller sets the issuer and adds the
// extensions before signing, since the signature covers both.
CertPtr make_cert(EVP_PKEY* key, const std::string& common_name, unsigned serial) {
  CertPtr cert{X509_new()};
  check(cert != nullptr, "X509_new");
  // Versions count from zero in the encoding, so 2 means X.509 v3, the version that permits
  // extensions.
  check(X509_set_version(cert.get(), 2) == 1, "certificate version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(serial)) == 1,
        "serial number");
  // The validity runs from one hour ago to 24 hours ahead, 25 hours in total; the hour in the past
  // tolerates a clock that is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("zarnet tests"), -1,
                                   -1, 0) == 1,
        "subject");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                   -1, -1, 0) == 1,
        "subject");
  return cert;
}

void write_file(const std::filesystem::path& path, auto&& writer) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "opening a file in the CA folder");
  const bool ok = writer(f);
  std::fclose(f);
  check(ok, "writing PEM");
}

bool is_ip(const std::string& name) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms tried here.
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

struct TestCa::Keys {
  KeyPtr key;
  CertPtr cert;
};

TestCa::TestCa() {
  // mkdtemp replaces the six X characters in place, so it needs this writable string, which
  // afterwards holds the real folder name.
  std::string templ = (std::filesystem::temp_directory_path() / "zarnet-ca-XXXXXX").string();
  check(mkdtemp(templ.data()) != nullptr, "creating the CA folder");
  folder_ = templ;
  ca_file_ = folder_ / "ca.pem";

  keys_ = new Keys{make_key(), nullptr};
  keys_->cert = make_cert(keys_->key.get(), "zarnet test CA", serial_++);
  X509* cert = keys_->cert.get();
  // Subject and issuer are the same name, and the key that signs below is the certificate's own:
  // that makes it self-signed.
  check(X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1, "issuer");
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  add_ext(cert, cert, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "signing the CA");
  write_file(ca_file_, [&](FILE* f) { return PEM_write_X509(f, cert) == 1; });
}

TestCa::~TestCa() {
  delete keys_;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

Leaf TestCa::leaf(const std::vector<std::string>& names) {
  if (names.empty()) fail("a leaf without names");
  // One number serves as the certificate's serial and as part of both file names, so leaves of the
  // same CA do not overwrite each other.
  const unsigned serial = serial_++;
  KeyPtr key = make_key();
  CertPtr cert = make_cert(key.get(), names.front(), serial);
  X509* ca = keys_->cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) == 1, "issuer");
  std::string alt;
  for (const auto& name : names) {
    if (!alt.empty()) alt += ',';
    alt += (is_ip(name) ? "IP:" : "DNS:") + name;
  }
  add_ext(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca, NID_key_usage, "critical,digitalSignature");
  add_ext(cert.get(), ca, NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), ca, NID_subject_key_identifier, "hash");
  add_ext(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
  add_ext(cert.get(), ca, NID_subject_alt_name, alt.c_str());
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "signing a leaf");

  Leaf leaf{folder_ / fmt::format("leaf-{}.pem", serial), folder_ / fmt::format("leaf-{}.key", serial)};
  write_file(leaf.cert, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; });
  write_file(leaf.key, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  return leaf;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The old value is copied into a string because the pointer from getenv may not survive the
  // setenv or unsetenv below. An unset variable leaves old_ empty, which tells the destructor to
  // unset it again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// OpenSSL's default lookup reads the first variable and the curl tool reads the second, so both
// kinds of client accept the CA's leaves while this object lives.
TrustCa::TrustCa(const TestCa& ca)
    : ssl_cert_file_("SSL_CERT_FILE", ca.ca_file().string()),
      curl_ca_bundle_("CURL_CA_BUNDLE", ca.ca_file().string()) {}

}  // namespace zarnet_testing
