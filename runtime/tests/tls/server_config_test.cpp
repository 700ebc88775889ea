/*
 * Tests load_server_config, which reads a PEM certificate chain and a private key into a server
 * TLS context. TlsFiles runs the openssl command into a temporary directory to make a root, an
 * intermediate, leaves with keys in several forms, a mismatched key and a weak key.
 * ServerConfigTest holds it as static state from SetUpTestSuite to TearDownTestSuite, and tests
 * add their own files to the same directory. served_chain runs a real in-memory handshake against
 * a loaded config to see which certificates the server sends and whether a client trusting only
 * the root verifies them. The other tests check each refusal's message and cause, that no error
 * text holds key material, and that each load reads the files again.
 */
#include "agent_runtime/tls/server_config.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "support/program_output.hpp"
#include "support/temp_dir.hpp"
#include "tls/server_context.hpp"

namespace agent_runtime::tls {
namespace {

using agent_sessions::test_support::read_file;
using agent_sessions::test_support::TempDir;
using agent_sessions::test_support::write_file;
using test_support::run_program;

// Certificates and keys made by the openssl command, once for the suite:
// - a root and an intermediate authority (elliptic-curve keys);
// - an RSA leaf for "localhost" issued by the intermediate, its key in PKCS#1 and PKCS#8;
// - an elliptic-curve leaf for "localhost" issued by the root, its key in SEC1 and PKCS#8;
// - a second RSA key that matches no certificate, and a 1024-bit RSA key with its own
//   certificate;
// - the RSA key encrypted, in PKCS#8 and in the legacy PEM form.
class TlsFiles {
 public:
  // Order matters: each certificate needs its key and its issuer's files written first, and
  // req.cnf must exist before any req call points -config at it; its empty dn section leaves the
  // name to -subj.
  TlsFiles() {
    write_file(path("req.cnf"), "[req]\ndistinguished_name = dn\n[dn]\n");
    ec_key("root.key");
    // The last argument marks an authority: true adds CA:TRUE and keyCertSign, false a leaf's
    // CA:FALSE and a subjectAltName for localhost.
    certificate("root.pem", "root.key", "Quelmo Test Root", std::nullopt, true);
    ec_key("intermediate.key");
    certificate("intermediate.pem", "intermediate.key", "Quelmo Test Intermediate",
                std::pair{"root.pem", "root.key"}, true);
    rsa_key("rsa_pkcs8.key", 2048);
    // genpkey wrote PKCS#8; -traditional rewrites the same RSA key in PKCS#1 form.
    openssl({"pkey", "-in", path("rsa_pkcs8.key"), "-traditional", "-out", path("rsa_pkcs1.key")});
    certificate("rsa_leaf.pem", "rsa_pkcs8.key", "Quelmo Test RSA Leaf",
                std::pair{"intermediate.pem", "intermediate.key"}, false);
    // Leaf, intermediate, root: the order in which the loaded server is expected to send them.
    concatenate("rsa_chain.pem", {"rsa_leaf.pem", "intermediate.pem", "root.pem"});
    ec_key("ec_sec1.key");
    // Without -traditional, pkey rewrites the SEC1 key from ecparam as PKCS#8.
    openssl({"pkey", "-in", path("ec_sec1.key"), "-out", path("ec_pkcs8.key")});
    certificate("ec_leaf.pem", "ec_sec1.key", "Quelmo Test EC Leaf", std::pair{"root.pem", "root.key"}, false);
    rsa_key("other_rsa.key", 2048);
    rsa_key("rsa_1024.key", 1024);
    // A self-signed leaf for the 1024-bit key, used only for the key-size refusal.
    certificate("rsa_1024.pem", "rsa_1024.key", "Quelmo Test Weak Leaf", std::nullopt, false);
    // Both encrypted forms use a passphrase the loader is never given; the second call adds
    // -traditional, so it writes the legacy encrypted PEM form.
    openssl({"pkey", "-in", path("rsa_pkcs8.key"), "-aes256", "-passout", "pass:quelmo", "-out",
             path("encrypted_pkcs8.key")});
    openssl({"pkey", "-in", path("rsa_pkcs8.key"), "-traditional", "-aes256", "-passout", "pass:quelmo", "-out",
             path("encrypted_legacy.key")});
  }

  // Every file the suite makes or reads lives in this one directory, and names are joined to it.
  [[nodiscard]] std::string path(std::string_view name) const { return (dir_.path() / name).string(); }

  // Writes `name` from the named files' contents, in order.
  void concatenate(std::string_view name, const std::vector<std::string>& parts) const {
    std::string content;
    // Plain byte concatenation, so PEM blocks keep the given order; the reload test writes the
    // same name twice through it.
    for (const auto& part : parts) content += read_file(path(part));
    write_file(path(name), content);
  }

 private:
  void openssl(std::vector<std::string> args) const {
    // The first element is the program to run, so openssl goes in front of the arguments.
    args.insert(args.begin(), "openssl");
    const auto result = run_program(args);
    // In a void helper, ASSERT returns from this helper only and records the failure with the
    // command's output.
    ASSERT_EQ(result.status, 0) << result.output;
  }

  void ec_key(std::string_view name) const {
    // prime256v1 names the P-256 curve; -noout leaves the parameters out, so the file holds only
    // the key block.
    openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", path(name)});
  }

  void rsa_key(std::string_view name, int bits) const {
    // The size goes through rsa_keygen_bits: 2048 for the usable keys, 1024 for the key meant to
    // be refused.
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits), "-out",
             path(name)});
  }

  // A certificate for `key` named `common_name`: an authority's or a leaf's for "localhost";
  // self-signed, or issued by `issuer` (its certificate and key).
  void certificate(std::string_view name, std::string_view key, const std::string& common_name,
                   std::optional<std::pair<std::string_view, std::string_view>> issuer, bool authority) const {
    // -x509 with -new makes a certificate instead of a request; -days 2 keeps it valid for as long
    // as the suite runs.
    std::vector<std::string> args = {"req", "-config", path("req.cnf"), "-x509", "-new", "-key", path(key), "-subj",
                                     "/CN=" + common_name, "-days", "2", "-out", path(name)};
    // With -CA and -CAkey, req signs with the issuer's key instead of self-signing.
    if (issuer) {
      args.insert(args.end(), {"-CA", path(issuer->first), "-CAkey", path(issuer->second)});
    }
    if (authority) {
      // CA:TRUE with keyCertSign lets a verifying client accept this certificate as an issuer in
      // the chain.
      args.insert(args.end(),
                  {"-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    } else {
      // DNS:localhost is the name the client in served_chain checks against the leaf.
      args.insert(args.end(),
                  {"-addext", "basicConstraints=critical,CA:FALSE", "-addext", "subjectAltName=DNS:localhost"});
    }
    openssl(std::move(args));
  }

  TempDir dir_;
};

class ServerConfigTest : public ::testing::Test {
 protected:
  // Built once before the suite's first test and destroyed after its last, so the openssl calls
  // run once per suite.
  static void SetUpTestSuite() { files_ = std::make_unique<TlsFiles>(); }
  static void TearDownTestSuite() { files_.reset(); }

  static const TlsFiles& files() { return *files_; }
  static std::string path(std::string_view name) { return files_->path(name); }

 private:
  // One shared instance for the suite, empty outside SetUpTestSuite and TearDownTestSuite.
  static inline std::unique_ptr<TlsFiles> files_;
};

// Deleters that let unique_ptr free OpenSSL objects with their own free functions.
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct SslContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// The common name of `certificate`.
std::string common_name(X509* certificate) {
  // Zero-filled so the text ends in a null even when the call finds no common name.
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
  return name;
}

// Runs a TLS handshake in memory between a server made from `config` and a client that trusts
// only the certificate at `trusted_root` and checks the host name "localhost"; returns the common
// names of the certificates the server sent, in order, or why the handshake failed.
std::expected<std::vector<std::string>, std::string> served_chain(const ServerConfig& config,
                                                                  const std::string& trusted_root) {
  // The client context trusts the given root alone, so any chain that does not lead to it fails
  // verification.
  std::unique_ptr<SSL_CTX, SslContextFree> client_context(SSL_CTX_new(TLS_client_method()));
  if (SSL_CTX_load_verify_locations(client_context.get(), trusted_root.c_str(), nullptr) != 1) {
    return std::unexpected(std::string("cannot load the trusted root"));
  }
  // SSL_VERIFY_PEER without a callback makes a failed check end the client's handshake with an
  // error.
  SSL_CTX_set_verify(client_context.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, SslFree> client(SSL_new(client_context.get()));
  // The server is made straight from the loaded context, so it sends whatever chain and key the
  // loader installed.
  std::unique_ptr<SSL, SslFree> server(SSL_new(config.context().native_handle()));
  // SSL_set1_host adds a check that the leaf's name matches localhost.
  SSL_set1_host(client.get(), "localhost");
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  // A BIO pair joins the two ends in memory, so what one side writes the other reads; the zero
  // sizes ask for the default buffers.
  BIO_new_bio_pair(&client_end, 0, &server_end, 0);
  // Each SSL takes over its end, so freeing the SSL also frees its BIO.
  SSL_set_bio(client.get(), client_end, client_end);
  SSL_set_bio(server.get(), server_end, server_end);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  bool client_done = false;
  bool server_done = false;
  // The sides take turns, each going as far as it can before it needs the other's data; the round
  // limit ends a stalled exchange instead of looping forever.
  for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
    for (auto [ssl, done] : {std::pair{client.get(), &client_done}, std::pair{server.get(), &server_done}}) {
      if (*done) continue;
      const int result = SSL_do_handshake(ssl);
      if (result == 1) {
        *done = true;
        continue;
      }
      const int error = SSL_get_error(ssl, result);
      // WANT_READ or WANT_WRITE only means waiting on the other side; any other error fails,
      // reported with the queued OpenSSL reason and the client's verification result.
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        char reason[256] = {};
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        // Clearing the queue keeps this error from showing up in later OpenSSL calls on the same
        // thread.
        ERR_clear_error();
        return std::unexpected(std::string(reason) + " (verification: " +
                               X509_verify_cert_error_string(SSL_get_verify_result(client.get())) + ")");
      }
    }
  }
  if (!client_done || !server_done) return std::unexpected(std::string("the handshake did not finish"));
  if (SSL_get_verify_result(client.get()) != X509_V_OK) return std::unexpected(std::string("not verified"));
  std::vector<std::string> names;
  // On the client side the peer chain starts with the leaf, so the names come in the order the
  // server sent them.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.get());
  for (int i = 0; i < sk_X509_num(chain); ++i) names.push_back(common_name(sk_X509_value(chain, i)));
  return names;
}

TEST_F(ServerConfigTest, EachKeyFormLoadsAndTheWholeChainIsServedLeafFirst) {
  // A file of exactly the size limit is read whole: the chain followed by comment text.
  {
    std::string content = read_file(path("rsa_chain.pem"));
    // Pads to exactly kMaxPemFileBytes: for a 3000-byte chain, 1048576 - 3000 - 1 'x' bytes plus
    // the newline make 1048576; text outside PEM blocks is not read as a block.
    content += std::string(kMaxPemFileBytes - content.size() - 1, 'x') + "\n";
    write_file(path("rsa_chain_at_limit.pem"), content);
  }
  // One file may hold the certificates and the key; other blocks before the key are skipped.
  files().concatenate("rsa_combined.pem", {"rsa_leaf.pem", "intermediate.pem", "rsa_pkcs1.key"});
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
    std::vector<std::string> served;
  };
  // A client verifying against the root gets all three certificates from the chain file.
  const std::vector<std::string> rsa_chain = {"Quelmo Test RSA Leaf", "Quelmo Test Intermediate", "Quelmo Test Root"};
  // The combined file has no root, so OneFileForBoth serves only the leaf and the intermediate;
  // the client still verifies, since it holds the root itself.
  const std::vector<Case> cases = {
      {"RsaPkcs1ChainOfThree", "rsa_chain.pem", "rsa_pkcs1.key", rsa_chain},
      {"RsaPkcs8ChainOfThree", "rsa_chain.pem", "rsa_pkcs8.key", rsa_chain},
      {"EcSec1", "ec_leaf.pem", "ec_sec1.key", {"Quelmo Test EC Leaf"}},
      {"EcPkcs8", "ec_leaf.pem", "ec_pkcs8.key", {"Quelmo Test EC Leaf"}},
      {"OneFileForBoth", "rsa_combined.pem", "rsa_combined.pem", {"Quelmo Test RSA Leaf", "Quelmo Test Intermediate"}},
      {"CertFileAtTheSizeLimit", "rsa_chain_at_limit.pem", "rsa_pkcs8.key", rsa_chain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = load_server_config(path(c.cert), path(c.key));
    if (!config) {
      // ADD_FAILURE rather than ASSERT, so the remaining key forms are still tried; the cause is
      // printed when there is one.
      ADD_FAILURE() << config.error().message << ": " << config.error().cause.value_or("");
      continue;
    }
    // Clients are not asked for a certificate.
    EXPECT_EQ(SSL_CTX_get_verify_mode((*config)->context().native_handle()), SSL_VERIFY_NONE);
    // Every case verifies against root.pem, so both the EC leaf signed by the root and the RSA
    // leaf signed by the intermediate must chain up to it.
    auto served = served_chain(**config, path("root.pem"));
    // Comparing against the whole expected value also fails on a handshake error and shows its
    // reason.
    EXPECT_EQ(served, (std::expected<std::vector<std::string>, std::string>(c.served)));
  }
}

TEST_F(ServerConfigTest, EachBadFileIsRefusedNamingIt) {
  // A fifo and a directory test the checks on what kind of file a path names.
  ASSERT_EQ(::mkfifo(path("fifo.pem").c_str(), 0600), 0);
  std::filesystem::create_directory(path("directory.pem"));
  // The '!' characters are not base64, so decoding the block fails.
  write_file(path("broken.pem"), "-----BEGIN CERTIFICATE-----\nMIIB!!!notbase64\n-----END CERTIFICATE-----\n");
  {
    // A certificate whose end line never comes.
    const std::string leaf = read_file(path("rsa_leaf.pem"));
    // Cutting at the first "-----END" keeps the BEGIN line and the body but drops the end line.
    write_file(path("unterminated.pem"), leaf.substr(0, leaf.find("-----END")));
    const std::string key = read_file(path("rsa_pkcs8.key"));
    write_file(path("unterminated.key"), key.substr(0, key.find("-----END")));
    // The chain and then padding past the size limit.
    std::string content = read_file(path("rsa_chain.pem"));
    // One byte past the limit: the padding is kMaxPemFileBytes + 1 minus the chain's size, so the
    // file is 1048577 bytes.
    content += std::string(kMaxPemFileBytes + 1 - content.size(), 'x');
    write_file(path("oversized.pem"), content);
    std::string key_content = read_file(path("rsa_pkcs8.key"));
    // The key is padded with newlines to the same 1048577 bytes, so the refusal comes from the
    // size, as the expected cause shows.
    key_content += std::string(kMaxPemFileBytes + 1 - key_content.size(), '\n');
    write_file(path("oversized.key"), key_content);
  }
  // Intermediate first: its EC key then meets the RSA leaf's key, so the expected cause is a key
  // type mismatch, not an error about chain order.
  files().concatenate("intermediate_first.pem", {"intermediate.pem", "rsa_leaf.pem"});
  // A key that matches nothing comes first; the expected cause is key values mismatch, so the
  // matching block after it is never used.
  files().concatenate("wrong_key_first.key", {"other_rsa.key", "rsa_pkcs8.key"});
  // An empty file is readable but holds no certificate block.
  write_file(path("empty.pem"), "");
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
    std::string message;
    std::optional<std::string> cause;
  };
  // Never created, so opening it fails with "No such file or directory".
  const std::string missing = path("missing.pem");
  // Empty paths are refused before any file is read, cert_path first; a blank path is not trimmed,
  // so it is opened and fails like a missing file.
  const std::vector<Case> cases = {
      {"BothPathsEmpty", "", "", "[tls] enabled but cert_path is empty", std::nullopt},
      // The key path is checked before the missing certificate file is opened.
      {"KeyPathEmpty", missing, "", "[tls] enabled but key_path is empty", std::nullopt},
      {"BlankPathIsNotEmpty", " ", path("rsa_pkcs8.key"), "[tls] cert file ' ' not readable",
       "No such file or directory (os error 2)"},
      {"MissingCertFile", missing, path("rsa_pkcs8.key"), "[tls] cert file '" + missing + "' not readable",
       "No such file or directory (os error 2)"},
      {"CertPathIsADirectory", path("directory.pem"), path("rsa_pkcs8.key"),
       "[tls] cert file '" + path("directory.pem") + "' not readable", "Is a directory (os error 21)"},
      {"CertPathIsAFifo", path("fifo.pem"), path("rsa_pkcs8.key"),
       "[tls] cert file '" + path("fifo.pem") + "' not readable", "not a regular file"},
      {"CertFileOverTheSizeLimit", path("oversized.pem"), path("rsa_pkcs8.key"),
       "[tls] cert file '" + path("oversized.pem") + "' is not valid PEM", "the file is larger than 1048576 bytes"},
      {"BrokenCertPem", path("broken.pem"), path("rsa_pkcs8.key"),
       "[tls] cert file '" + path("broken.pem") + "' is not valid PEM", "bad base64 decode"},
      {"UnterminatedCertPem", path("unterminated.pem"), path("rsa_pkcs8.key"),
       "[tls] cert file '" + path("unterminated.pem") + "' is not valid PEM", "bad end line"},
      {"CertFileHoldsOnlyAKey", path("rsa_pkcs8.key"), path("rsa_pkcs8.key"),
       "[tls] cert file '" + path("rsa_pkcs8.key") + "' contained no PEM CERTIFICATE blocks", std::nullopt},
      {"EmptyCertFile", path("empty.pem"), path("rsa_pkcs8.key"),
       "[tls] cert file '" + path("empty.pem") + "' contained no PEM CERTIFICATE blocks", std::nullopt},
      {"MissingKeyFile", path("rsa_chain.pem"), missing, "[tls] key file '" + missing + "' not readable",
       "No such file or directory (os error 2)"},
      {"KeyPathIsADirectory", path("rsa_chain.pem"), path("directory.pem"),
       "[tls] key file '" + path("directory.pem") + "' not readable", "Is a directory (os error 21)"},
      {"KeyPathIsAFifo", path("rsa_chain.pem"), path("fifo.pem"),
       "[tls] key file '" + path("fifo.pem") + "' not readable", "not a regular file"},
      {"KeyFileOverTheSizeLimit", path("rsa_chain.pem"), path("oversized.key"),
       "[tls] key file '" + path("oversized.key") + "' is not valid PEM", "the file is larger than 1048576 bytes"},
      {"UnterminatedKeyPem", path("rsa_chain.pem"), path("unterminated.key"),
       "[tls] key file '" + path("unterminated.key") + "' is not valid PEM", "bad end line"},
      {"KeyFileHoldsOnlyCertificates", path("rsa_chain.pem"), path("rsa_chain.pem"),
       "[tls] key file '" + path("rsa_chain.pem") + "' contained no PEM private key block", std::nullopt},
      {"EncryptedPkcs8Key", path("rsa_chain.pem"), path("encrypted_pkcs8.key"),
       "[tls] key file '" + path("encrypted_pkcs8.key") + "' contained no PEM private key block", std::nullopt},
      {"EncryptedLegacyKey", path("rsa_chain.pem"), path("encrypted_legacy.key"),
       "[tls] key file '" + path("encrypted_legacy.key") + "' is not valid PEM",
       "the RSA PRIVATE KEY block has header lines (an encrypted key); no passphrase is asked for"},
      {"MismatchedPair", path("rsa_chain.pem"), path("other_rsa.key"),
       "[tls] cert '" + path("rsa_chain.pem") + "' / key '" + path("other_rsa.key") + "' rejected by OpenSSL",
       "key values mismatch"},
      {"KeyOfAnotherType", path("rsa_chain.pem"), path("ec_sec1.key"),
       "[tls] cert '" + path("rsa_chain.pem") + "' / key '" + path("ec_sec1.key") + "' rejected by OpenSSL",
       "different key types; key type mismatch"},
      // The first certificate is the server's own, and the first key block is the key.
      {"LeafNotFirst", path("intermediate_first.pem"), path("rsa_pkcs8.key"),
       "[tls] cert '" + path("intermediate_first.pem") + "' / key '" + path("rsa_pkcs8.key") + "' rejected by OpenSSL",
       "different key types; key type mismatch"},
      {"WrongKeyFirst", path("rsa_chain.pem"), path("wrong_key_first.key"),
       "[tls] cert '" + path("rsa_chain.pem") + "' / key '" + path("wrong_key_first.key") + "' rejected by OpenSSL",
       "key values mismatch"},
      // Debian's default security level asks for at least 2048 bits of RSA.
      {"Rsa1024", path("rsa_1024.pem"), path("rsa_1024.key"),
       "[tls] cert '" + path("rsa_1024.pem") + "' / key '" + path("rsa_1024.key") + "' rejected by OpenSSL",
       "ee key too small"},
  };
  // No error text carries a line of a key.
  std::vector<std::string> key_lines;
  // Collects the body lines of each unencrypted key file; none of them may appear in any message
  // or cause.
  for (const char* key : {"rsa_pkcs8.key", "rsa_pkcs1.key", "other_rsa.key", "ec_sec1.key", "rsa_1024.key"}) {
    std::istringstream lines(read_file(path(key)));
    for (std::string line; std::getline(lines, line);) {
      // rfind from position 0 tests only for the "-----" prefix, which skips the BEGIN and END
      // lines.
      if (line.rfind("-----", 0) != 0) key_lines.push_back(line);
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = load_server_config(c.cert, c.key);
    // ASSERT ends the test at the first case that loads.
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message, c.message);
    EXPECT_EQ(config.error().cause, c.cause);
    for (const auto& line : key_lines) {
      EXPECT_EQ(config.error().message.find(line), std::string::npos);
      EXPECT_EQ(config.error().cause.value_or("").find(line), std::string::npos);
    }
  }
}

TEST_F(ServerConfigTest, EachLoadReadsTheFilesAgain) {
  // changing.key starts as the matching key, so the first load succeeds.
  files().concatenate("changing.key", {"rsa_pkcs8.key"});
  ASSERT_TRUE(load_server_config(path("rsa_chain.pem"), path("changing.key")).has_value());
  // Rewritten with a key that does not match; the second load must see the new content and not
  // anything kept from the first load.
  files().concatenate("changing.key", {"other_rsa.key"});
  auto reloaded = load_server_config(path("rsa_chain.pem"), path("changing.key"));
  ASSERT_FALSE(reloaded.has_value());
  // This cause shows that the new key was read and compared with the certificate.
  EXPECT_EQ(reloaded.error().cause, "key values mismatch");
}

}  // namespace
}  // namespace agent_runtime::tls
