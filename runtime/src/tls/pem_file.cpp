#include "tls/pem_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "agent_runtime/tls/server_config.hpp"
#include "tls/openssl_errors.hpp"

namespace agent_runtime::tls {
namespace {

// "{text} (os error {number})", the system's words for `error` followed by its number.
std::string pem_os_error_text(int error) {
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

class PemFileDescriptor {
 public:
  explicit PemFileDescriptor(int fd) : fd_(fd) {}
  PemFileDescriptor(const PemFileDescriptor&) = delete;
  PemFileDescriptor& operator=(const PemFileDescriptor&) = delete;
  ~PemFileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

PemFileError pem_unreadable(std::string cause) { return {PemFileError::Kind::unreadable, std::move(cause)}; }
PemFileError pem_not_pem(std::string cause) { return {PemFileError::Kind::not_pem, std::move(cause)}; }

PemFileError pem_too_large() {
  return pem_not_pem("the file is larger than " + std::to_string(kMaxPemFileBytes) + " bytes");
}

// Frees what PEM_read_bio allocates; the data is wiped first, as it may be key material.
struct PemParts {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;

  PemParts() = default;
  PemParts(const PemParts&) = delete;
  PemParts& operator=(const PemParts&) = delete;
  ~PemParts() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<std::size_t>(length));
  }
};

}  // namespace

std::expected<PemFileBytes, PemFileError> read_pem_file(const std::string& path) {
  int fd = -1;
  do {
    // Without O_NONBLOCK the open of a FIFO would wait for a writer.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(pem_unreadable(pem_os_error_text(errno)));
  const PemFileDescriptor file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(pem_unreadable(pem_os_error_text(errno)));
  if (S_ISDIR(info.st_mode)) return std::unexpected(pem_unreadable(pem_os_error_text(EISDIR)));
  if (!S_ISREG(info.st_mode)) return std::unexpected(pem_unreadable("not a regular file"));
  if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > kMaxPemFileBytes) {
    return std::unexpected(pem_too_large());
  }

  // Room for one byte beyond the bound tells a file that grew past it since fstat. The block is
  // never reallocated, so no copy of the bytes is left behind unwiped.
  PemFileBytes content{agent_crypto::secret::WipedBlock(kMaxPemFileBytes + 1), 0};
  const std::span<std::uint8_t> room = content.block.bytes();
  while (content.size < room.size()) {
    const ssize_t n = ::read(file.get(), room.data() + content.size, room.size() - content.size);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pem_not_pem(pem_os_error_text(errno)));
    }
    content.size += static_cast<std::size_t>(n);
  }
  if (content.size > kMaxPemFileBytes) return std::unexpected(pem_too_large());
  return content;
}

PemReader::PemReader(std::span<const std::uint8_t> bytes)
    : bio_(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))) {}

std::expected<std::optional<PemBlock>, std::string> PemReader::next() {
  ERR_clear_error();
  if (!bio_) return std::unexpected(take_openssl_errors());
  PemParts parts;
  if (PEM_read_bio(bio_.get(), &parts.name, &parts.header, &parts.data, &parts.length) != 1) {
    // The reader looks for the next begin line and reports "no start line" when the input ends
    // before one: that is the end of the blocks, not a fault.
    const unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return std::nullopt;
    }
    return std::unexpected(take_openssl_errors());
  }
  PemBlock block;
  block.label = parts.name;
  block.has_headers = parts.header != nullptr && parts.header[0] != '\0';
  block.der = agent_crypto::secret::WipedBlock(static_cast<std::size_t>(parts.length));
  if (parts.length > 0) std::memcpy(block.der.bytes().data(), parts.data, static_cast<std::size_t>(parts.length));
  return block;
}

}  // namespace agent_runtime::tls
