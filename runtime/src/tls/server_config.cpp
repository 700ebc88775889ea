#include "agent_runtime/tls/server_config.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tls/openssl_errors.hpp"
#include "tls/pem_file.hpp"
#include "tls/server_context.hpp"

namespace agent_runtime::tls {
namespace {

struct SslContextFree {
  void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
struct CertificateFree {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct PrivateKeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* decoder) const noexcept { OSSL_DECODER_CTX_free(decoder); }
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextFree>;
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;
using PrivateKeyPtr = std::unique_ptr<EVP_PKEY, PrivateKeyFree>;

// Library initialisation, with the system's OpenSSL configuration (its default security level
// among it), once per process. OpenSSL would initialise itself on first use as well; doing it
// here first makes the configuration that applies the same whichever call comes first. A
// failure surfaces at the context's creation, which reports it.
void initialise_tls_library_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    static_cast<void>(OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS |
                                           OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                                       nullptr));
  });
}

bool is_private_key_label(const std::string& label) {
  return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// The DER of every CERTIFICATE block of the certificate file, in file order.
std::expected<std::vector<agent_crypto::secret::WipedBlock>, ServerConfigError> read_certificates(
    const std::string& path) {
  auto file = read_pem_file(path);
  if (!file) {
    if (file.error().kind == PemFileError::Kind::unreadable) {
      return std::unexpected(ServerConfigError::cert_unreadable(path, std::move(file.error().cause)));
    }
    return std::unexpected(ServerConfigError::cert_not_pem(path, std::move(file.error().cause)));
  }
  std::vector<agent_crypto::secret::WipedBlock> certificates;
  PemReader reader(file->bytes());
  while (true) {
    auto block = reader.next();
    if (!block) return std::unexpected(ServerConfigError::cert_not_pem(path, std::move(block).error()));
    if (!block->has_value()) break;
    PemBlock& found = **block;
    if (found.label != "CERTIFICATE") continue;
    if (found.has_headers) {
      return std::unexpected(ServerConfigError::cert_not_pem(path, "the CERTIFICATE block has header lines"));
    }
    certificates.push_back(std::move(found.der));
  }
  if (certificates.empty()) return std::unexpected(ServerConfigError::no_certificate(path));
  return certificates;
}

// The first private-key block of the key file; the file is not read beyond it.
std::expected<PemBlock, ServerConfigError> read_private_key(const std::string& path) {
  auto file = read_pem_file(path);
  if (!file) {
    if (file.error().kind == PemFileError::Kind::unreadable) {
      return std::unexpected(ServerConfigError::key_unreadable(path, std::move(file.error().cause)));
    }
    return std::unexpected(ServerConfigError::key_not_pem(path, std::move(file.error().cause)));
  }
  PemReader reader(file->bytes());
  while (true) {
    auto block = reader.next();
    if (!block) return std::unexpected(ServerConfigError::key_not_pem(path, std::move(block).error()));
    if (!block->has_value()) return std::unexpected(ServerConfigError::no_private_key(path));
    PemBlock& found = **block;
    if (!is_private_key_label(found.label)) continue;
    // Header lines on a key block carry the legacy PEM encryption ("Proc-Type: 4,ENCRYPTED"):
    // such a key would need a passphrase, which is never asked for.
    if (found.has_headers) {
      return std::unexpected(ServerConfigError::key_not_pem(
          path, "the " + found.label + " block has header lines (an encrypted key); no passphrase is asked for"));
    }
    return std::move(found);
  }
}

// The key of `block` decoded from its DER in the structure its label names: PKCS#1 for an RSA
// key, SEC1 for an elliptic-curve key, PKCS#8 for either. Given DER and a structure, the decoder
// has no passphrase to ask for.
std::expected<PrivateKeyPtr, std::string> decode_private_key(const PemBlock& block) {
  const char* structure = block.label == "PRIVATE KEY" ? "PrivateKeyInfo" : "type-specific";
  const char* key_type = block.label == "RSA PRIVATE KEY" ? "RSA" : block.label == "EC PRIVATE KEY" ? "EC" : nullptr;
  EVP_PKEY* decoded = nullptr;
  const std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&decoded, "DER", structure, key_type, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!decoder) return std::unexpected(take_openssl_errors());
  const auto der = block.der.bytes();
  const unsigned char* data = der.data();
  std::size_t length = der.size();
  if (OSSL_DECODER_from_data(decoder.get(), &data, &length) != 1 || decoded == nullptr) {
    EVP_PKEY_free(decoded);
    return std::unexpected(take_openssl_errors());
  }
  return PrivateKeyPtr(decoded);
}

std::expected<CertificatePtr, std::string> decode_certificate(const agent_crypto::secret::WipedBlock& der) {
  const unsigned char* data = der.bytes().data();
  CertificatePtr certificate(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
  if (!certificate) return std::unexpected(take_openssl_errors());
  return certificate;
}

// A server context serving `certificates` (the first the server's own) with `key`, verifying
// no client. The key must match the first certificate, and the library's security level
// applies to both.
std::expected<SslContextPtr, std::string> build_server_context(
    const std::vector<agent_crypto::secret::WipedBlock>& certificates, const PemBlock& key_block) {
  SslContextPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) return std::unexpected(take_openssl_errors());
  std::vector<CertificatePtr> chain;
  for (const auto& der : certificates) {
    auto certificate = decode_certificate(der);
    if (!certificate) return std::unexpected(std::move(certificate).error());
    chain.push_back(std::move(*certificate));
  }
  auto key = decode_private_key(key_block);
  if (!key) return std::unexpected(std::move(key).error());
  // Checked before either is installed: the context would otherwise drop a certificate that its
  // key does not match without saying why.
  if (X509_check_private_key(chain.front().get(), key->get()) != 1) return std::unexpected(take_openssl_errors());
  if (SSL_CTX_use_certificate(context.get(), chain.front().get()) != 1) return std::unexpected(take_openssl_errors());
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(context.get(), chain[i].get()) != 1) return std::unexpected(take_openssl_errors());
  }
  if (SSL_CTX_use_PrivateKey(context.get(), key->get()) != 1) return std::unexpected(take_openssl_errors());
  if (SSL_CTX_check_private_key(context.get()) != 1) return std::unexpected(take_openssl_errors());
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  return context;
}

std::string tls_path_message(std::string_view kind, std::string_view path, std::string_view rest) {
  return "[tls] " + std::string(kind) + " file '" + std::string(path) + "' " + std::string(rest);
}

}  // namespace

ServerConfigError ServerConfigError::cert_path_empty() {
  return {"[tls] enabled but cert_path is empty", std::nullopt};
}

ServerConfigError ServerConfigError::key_path_empty() {
  return {"[tls] enabled but key_path is empty", std::nullopt};
}

ServerConfigError ServerConfigError::cert_unreadable(std::string_view path, std::string cause) {
  return {tls_path_message("cert", path, "not readable"), std::move(cause)};
}

ServerConfigError ServerConfigError::cert_not_pem(std::string_view path, std::string cause) {
  return {tls_path_message("cert", path, "is not valid PEM"), std::move(cause)};
}

ServerConfigError ServerConfigError::no_certificate(std::string_view path) {
  return {tls_path_message("cert", path, "contained no PEM CERTIFICATE blocks"), std::nullopt};
}

ServerConfigError ServerConfigError::key_unreadable(std::string_view path, std::string cause) {
  return {tls_path_message("key", path, "not readable"), std::move(cause)};
}

ServerConfigError ServerConfigError::key_not_pem(std::string_view path, std::string cause) {
  return {tls_path_message("key", path, "is not valid PEM"), std::move(cause)};
}

ServerConfigError ServerConfigError::no_private_key(std::string_view path) {
  return {tls_path_message("key", path, "contained no PEM private key block"), std::nullopt};
}

ServerConfigError ServerConfigError::rejected(std::string_view cert_path, std::string_view key_path,
                                              std::string cause) {
  return {"[tls] cert '" + std::string(cert_path) + "' / key '" + std::string(key_path) + "' rejected by " +
              std::string(kTlsLibraryName),
          std::move(cause)};
}

std::expected<std::shared_ptr<const ServerConfig>, ServerConfigError> load_server_config(const std::string& cert_path,
                                                                                         const std::string& key_path) {
  initialise_tls_library_once();
  if (cert_path.empty()) return std::unexpected(ServerConfigError::cert_path_empty());
  if (key_path.empty()) return std::unexpected(ServerConfigError::key_path_empty());
  auto certificates = read_certificates(cert_path);
  if (!certificates) return std::unexpected(std::move(certificates).error());
  auto key = read_private_key(key_path);
  if (!key) return std::unexpected(std::move(key).error());
  ERR_clear_error();
  auto context = build_server_context(*certificates, *key);
  if (!context) return std::unexpected(ServerConfigError::rejected(cert_path, key_path, std::move(context).error()));
  return std::make_shared<const ServerConfig>(boost::asio::ssl::context(context->release()));
}

}  // namespace agent_runtime::tls
