#pragma once

// Certificates and keys made by the openssl command in a private temporary directory, for the
// tests and benchmarks of the TLS listener; the directory goes with the object:
// - a root and an intermediate authority (elliptic-curve keys);
// - an RSA leaf for "localhost" issued by the intermediate, its key in PKCS#1 and PKCS#8, and
//   the chain leaf, intermediate, root in "rsa_chain.pem";
// - an elliptic-curve leaf for "localhost" issued by the root, its key in SEC1 and PKCS#8;
// - a second RSA key that matches no certificate, and a 1024-bit RSA key with its own
//   certificate;
// - the RSA key encrypted, in PKCS#8 and in the legacy PEM form.
// A step that fails throws std::runtime_error with what openssl printed. No test framework is
// needed, so benchmarks use it too.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent_runtime::test_support {

class TlsFiles {
 public:
  TlsFiles() : dir_(make_directory()) {
    write(path("req.cnf"), "[req]\ndistinguished_name = dn\n[dn]\n");
    ec_key("root.key");
    certificate("root.pem", "root.key", "Quelmo Test Root", std::nullopt, true);
    ec_key("intermediate.key");
    certificate("intermediate.pem", "intermediate.key", "Quelmo Test Intermediate", std::pair{"root.pem", "root.key"},
                true);
    rsa_key("rsa_pkcs8.key", 2048);
    openssl({"pkey", "-in", path("rsa_pkcs8.key"), "-traditional", "-out", path("rsa_pkcs1.key")});
    certificate("rsa_leaf.pem", "rsa_pkcs8.key", "Quelmo Test RSA Leaf",
                std::pair{"intermediate.pem", "intermediate.key"}, false);
    concatenate("rsa_chain.pem", {"rsa_leaf.pem", "intermediate.pem", "root.pem"});
    ec_key("ec_sec1.key");
    openssl({"pkey", "-in", path("ec_sec1.key"), "-out", path("ec_pkcs8.key")});
    certificate("ec_leaf.pem", "ec_sec1.key", "Quelmo Test EC Leaf", std::pair{"root.pem", "root.key"}, false);
    rsa_key("other_rsa.key", 2048);
    rsa_key("rsa_1024.key", 1024);
    certificate("rsa_1024.pem", "rsa_1024.key", "Quelmo Test Weak Leaf", std::nullopt, false);
    openssl({"pkey", "-in", path("rsa_pkcs8.key"), "-aes256", "-passout", "pass:quelmo", "-out",
             path("encrypted_pkcs8.key")});
    openssl({"pkey", "-in", path("rsa_pkcs8.key"), "-traditional", "-aes256", "-passout", "pass:quelmo", "-out",
             path("encrypted_legacy.key")});
  }
  TlsFiles(const TlsFiles&) = delete;
  TlsFiles& operator=(const TlsFiles&) = delete;
  ~TlsFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  [[nodiscard]] std::string path(std::string_view name) const { return (dir_ / name).string(); }

  // Writes `name` from the named files' contents, in order.
  void concatenate(std::string_view name, const std::vector<std::string>& parts) const {
    std::string content;
    for (const auto& part : parts) content += read(path(part));
    write(path(name), content);
  }

 private:
  static std::filesystem::path make_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-tls-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    return pattern;
  }

  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static void write(const std::string& file, std::string_view content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.good()) throw std::runtime_error("cannot write " + file);
  }

  // Runs openssl with `args`, its output to a file of the directory; throws with that output when
  // it fails.
  void openssl(std::vector<std::string> args) const {
    args.insert(args.begin(), "openssl");
    const std::string output = path("openssl.out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int wait_status = 0;
      if (::waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status)) status = WEXITSTATUS(wait_status);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) throw std::runtime_error("openssl " + args[1] + " failed: " + read(output));
  }

  void ec_key(std::string_view name) const {
    openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", path(name)});
  }

  void rsa_key(std::string_view name, int bits) const {
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits), "-out",
             path(name)});
  }

  // A certificate for `key` named `common_name`: an authority's or a leaf's for "localhost";
  // self-signed, or issued by `issuer` (its certificate and key).
  void certificate(std::string_view name, std::string_view key, const std::string& common_name,
                   std::optional<std::pair<std::string_view, std::string_view>> issuer, bool authority) const {
    std::vector<std::string> args = {"req", "-config", path("req.cnf"), "-x509", "-new", "-key", path(key), "-subj",
                                     "/CN=" + common_name, "-days", "2", "-out", path(name)};
    if (issuer) {
      args.insert(args.end(), {"-CA", path(issuer->first), "-CAkey", path(issuer->second)});
    }
    if (authority) {
      args.insert(args.end(),
                  {"-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    } else {
      args.insert(args.end(),
                  {"-addext", "basicConstraints=critical,CA:FALSE", "-addext", "subjectAltName=DNS:localhost"});
    }
    openssl(std::move(args));
  }

  std::filesystem::path dir_;
};

}  // namespace agent_runtime::test_support
