/*
 * Makes a self-signed P-256 certificate and key in memory with OpenSSL and exports both as PEM. It
 * builds an Asio TLS server context from that PEM pair. While a `TrustedCertificateScope` lives,
 * `SSL_CERT_FILE` points at a temporary file holding the certificate. OpenSSL objects sit in
 * `unique_ptr`s with `Freer` deleters, so anything allocated is freed when `check` throws.
 */
#include "support/test_certificate.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

namespace agent_providers::test_support {

namespace {

// Turns an OpenSSL free function into a deleter type for `unique_ptr`.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// `BIO_get_mem_data` gives a pointer into the memory BIO and its length; the string copies the
// bytes before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificate make_certificate(const std::string& host_name) {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Validity runs from 86400 seconds before now to 86400 seconds after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host_name.c_str()), -1,
                             -1, 0);
  // Issuer equal to subject makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // For "localhost" this gives "DNS:localhost", the name a client checks the host against.
  const std::string san = "DNS:" + host_name;
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str()));
  check(ext != nullptr, "subject alternative name");
  X509_add_ext(cert.get(), ext.get(), -1);
  // `CA:TRUE` lets the certificate serve as its own trust anchor in the trusted file.
  ExtPtr basic(X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE"));
  check(basic != nullptr, "basic constraints");
  X509_add_ext(cert.get(), basic.get(), -1);
  // Signing comes last because the signature covers the extensions added above.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  TestCertificate out;
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "certificate PEM");
  out.certificate_pem = bio_text(cert_bio.get());
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // The key is written without encryption (no cipher, no passphrase).
  check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  out.private_key_pem = bio_text(key_bio.get());
  return out;
}

std::shared_ptr<boost::asio::ssl::context> server_context(const TestCertificate& certificate) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  context->use_certificate_chain(boost::asio::buffer(certificate.certificate_pem));
  context->use_private_key(boost::asio::buffer(certificate.private_key_pem), boost::asio::ssl::context::pem);
  return context;
}

TrustedCertificateScope::TrustedCertificateScope(const TestCertificate& certificate) {
  // The old value is copied into a string, since a later `setenv` may invalidate the pointer
  // `getenv` returned.
  if (const char* previous = std::getenv("SSL_CERT_FILE")) {
    had_previous_ = true;
    previous_ = previous;
  }
  // `mkstemp` replaces the X's and creates the file. The descriptor is closed, and the file is
  // reopened by name to write the PEM.
  char name[] = "/tmp/quelmo-test-ca-XXXXXX";
  const int fd = mkstemp(name);
  check(fd >= 0, "temporary file");
  close(fd);
  path_ = name;
  std::ofstream(path_) << certificate.certificate_pem;
  setenv("SSL_CERT_FILE", path_.c_str(), 1);
}

// Restores the earlier value, or unsets the variable when there was none, then deletes the
// temporary file.
TrustedCertificateScope::~TrustedCertificateScope() {
  if (had_previous_) {
    setenv("SSL_CERT_FILE", previous_.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  std::remove(path_.c_str());
}

}  // namespace agent_providers::test_support
