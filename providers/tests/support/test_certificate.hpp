#pragma once

// Self-signed certificates made when a test runs (no key material is kept in the repository),
// a server TLS context for the stand-in model server, and a scope that makes the client trust a
// certificate through OpenSSL's SSL_CERT_FILE while it lives.

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace agent_providers::test_support {

struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A P-256 key and a certificate for `host_name` (common name and DNS subject alternative name),
// valid from one day ago for one day.
TestCertificate make_certificate(const std::string& host_name);

// A TLS server context presenting `certificate`.
std::shared_ptr<boost::asio::ssl::context> server_context(const TestCertificate& certificate);

// While alive, SSL_CERT_FILE names a file holding only `certificate`, so a client TLS context
// made meanwhile trusts it and nothing else; the earlier value is restored afterwards.
class TrustedCertificateScope {
 public:
  explicit TrustedCertificateScope(const TestCertificate& certificate);
  ~TrustedCertificateScope();
  TrustedCertificateScope(const TrustedCertificateScope&) = delete;
  TrustedCertificateScope& operator=(const TrustedCertificateScope&) = delete;

 private:
  std::string path_;
  bool had_previous_ = false;
  std::string previous_;
};

}  // namespace agent_providers::test_support
