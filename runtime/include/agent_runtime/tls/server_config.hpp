#pragma once

// The TLS server configuration of the WebSocket listener, built from the [tls] section's PEM
// files: one certificate chain (every CERTIFICATE block of the certificate file, in file order,
// the server's own first) and one private key, with no client authentication. It is immutable
// once built and shared by every TLS connection of the listener. This header keeps the TLS
// library out: `ServerConfig` is opaque here, and only the listener, through the module's
// private header, reaches the context inside. Nothing here decides whether TLS is used.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace agent_runtime::tls {

// The TLS library in use, as refusals of a certificate and key name it.
inline constexpr std::string_view kTlsLibraryName = "OpenSSL";

// Largest PEM file read, in bytes; a longer file is not valid PEM.
inline constexpr std::size_t kMaxPemFileBytes = 1024 * 1024;

// The loaded configuration; defined where the listener reaches it.
class ServerConfig;

// Why `load_server_config` failed: the message, and the underlying cause when there is one (the
// operating system's, the PEM reader's or the TLS library's text). Neither ever holds key bytes.
// The named constructors fix the texts; each path is written between the quotes as given.
struct ServerConfigError {
  std::string message;
  std::optional<std::string> cause;

  // "[tls] enabled but cert_path is empty"
  [[nodiscard]] static ServerConfigError cert_path_empty();
  // "[tls] enabled but key_path is empty"
  [[nodiscard]] static ServerConfigError key_path_empty();
  // "[tls] cert file '{path}' not readable"
  [[nodiscard]] static ServerConfigError cert_unreadable(std::string_view path, std::string cause);
  // "[tls] cert file '{path}' is not valid PEM"
  [[nodiscard]] static ServerConfigError cert_not_pem(std::string_view path, std::string cause);
  // "[tls] cert file '{path}' contained no PEM CERTIFICATE blocks"
  [[nodiscard]] static ServerConfigError no_certificate(std::string_view path);
  // "[tls] key file '{path}' not readable"
  [[nodiscard]] static ServerConfigError key_unreadable(std::string_view path, std::string cause);
  // "[tls] key file '{path}' is not valid PEM"
  [[nodiscard]] static ServerConfigError key_not_pem(std::string_view path, std::string cause);
  // "[tls] key file '{path}' contained no PEM private key block"
  [[nodiscard]] static ServerConfigError no_private_key(std::string_view path);
  // "[tls] cert '{cert_path}' / key '{key_path}' rejected by OpenSSL"
  [[nodiscard]] static ServerConfigError rejected(std::string_view cert_path, std::string_view key_path,
                                                  std::string cause);

  friend bool operator==(const ServerConfigError&, const ServerConfigError&) = default;
};

// load_server_config()
//
// Builds the TLS server configuration from the PEM certificate file at `cert_path` and the PEM
// key file at `key_path` and returns it, shared and immutable. The caller calls it only when
// [tls] enabled is true. The first failing step decides the error:
// - `cert_path` empty (unchanged text: blanks are not empty): cert_path_empty; then `key_path`
//   empty: key_path_empty; no file is opened before both are checked;
// - the certificate file cannot be opened or is not a regular file (a directory, a FIFO, a
//   device): cert_unreadable, with the system's text as cause; a FIFO is never waited on;
// - it cannot be read, is larger than kMaxPemFileBytes, or holds a malformed PEM section:
//   cert_not_pem; a CERTIFICATE block that carries header lines is malformed too;
// - it holds no CERTIFICATE block (other blocks are skipped): no_certificate;
// - the same three for the key file (key_unreadable, key_not_pem, no_private_key), which gives
//   its first block labelled RSA PRIVATE KEY (PKCS#1), PRIVATE KEY (PKCS#8) or EC PRIVATE KEY
//   (SEC1) and is read no further; an encrypted key is refused: a key block with header lines
//   (the legacy encryption) is not valid PEM, and an ENCRYPTED PRIVATE KEY block is not a key
//   block. No passphrase is ever asked for;
// - the TLS library refuses the pair (a certificate or key that does not decode, a key that does
//   not match the first certificate, a key or certificate below the system's security level):
//   rejected, with the library's reasons as cause.
// Once per process, before anything else, the TLS library is initialised (with the system's
// configuration), exactly once even when first calls race. Both files are opened, read whole and
// closed within the call; nothing is cached. The bytes read and the decoded key material are
// overwritten before they are freed. Blocks on the file system: call it from start-up, not from
// a connection's task. Thread-safe.
[[nodiscard]] std::expected<std::shared_ptr<const ServerConfig>, ServerConfigError> load_server_config(
    const std::string& cert_path, const std::string& key_path);

}  // namespace agent_runtime::tls
