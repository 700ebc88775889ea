#pragma once

// The PEM files of the TLS configuration as the loader reads them: one file read whole into
// memory that is overwritten before it is freed, and the PEM blocks in it, one after another,
// each with its label and its decoded bytes (wiped as well). Reading never asks for a passphrase
// and decrypts nothing. Private to the TLS module.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <openssl/bio.h>

#include "agent_crypto/wiped_block.hpp"

namespace agent_runtime::tls {

// Why a PEM file could not be had.
struct PemFileError {
  enum class Kind : unsigned char {
    // It cannot be opened, or it is not a regular file.
    unreadable,
    // Reading it failed, or it is larger than kMaxPemFileBytes: it is not valid PEM.
    not_pem,
  };
  Kind kind = Kind::unreadable;
  // The system's text, "not a regular file" or the size refusal.
  std::string cause;
};

// The bytes of one file.
struct PemFileBytes {
  agent_crypto::secret::WipedBlock block;
  std::size_t size = 0;

  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return block.bytes().first(size); }
};

// The whole of the regular file at `path` (symbolic links followed), at most kMaxPemFileBytes.
// Opens without waiting, so a FIFO neither blocks nor is read. Errors as PemFileError says; the
// system's texts are worded "{text} (os error {number})". Blocks on the file system.
[[nodiscard]] std::expected<PemFileBytes, PemFileError> read_pem_file(const std::string& path);

// One PEM block.
struct PemBlock {
  // The label between "-----BEGIN " and "-----": "CERTIFICATE", "PRIVATE KEY", ...
  std::string label;
  // Whether header lines ("Proc-Type: 4,ENCRYPTED", "DEK-Info: ...") stand before the data.
  bool has_headers = false;
  // The decoded data.
  agent_crypto::secret::WipedBlock der;
};

// Reads PEM blocks from bytes in memory, in order, skipping any text between them. The bytes
// must outlive the reader. Move-only.
class PemReader {
 public:
  explicit PemReader(std::span<const std::uint8_t> bytes);

  // The next block; none once no further block begins (the end of the input); the PEM reader's
  // reasons for a malformed block (a missing end line, bad base64, ...), after which the reader
  // is not used again. Leaves OpenSSL's error queue of the calling thread empty.
  [[nodiscard]] std::expected<std::optional<PemBlock>, std::string> next();

 private:
  struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
  };
  std::unique_ptr<BIO, BioFree> bio_;
};

}  // namespace agent_runtime::tls
