/*
 * Turns raw option text into the inputs of the `admin llm` commands that are read before the
 * database is opened. take_inline_key moves a key option's text into a WipedBlock and wipes the
 * string; resolve_plaintext_key chooses that block or one line of standard input, read on the
 * blocking pool and stripped of trailing line ends. parse_default_params and parse_bulk_models
 * check the JSON object and the comma-separated model list.
 */
#include "admin/llm_inputs.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "admin/secret_line.hpp"
#include "agent_crypto/secret.hpp"
#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/text/white_space.hpp"

namespace agent_cli::admin {

namespace {

using agent_crypto::secret::WipedBlock;

// The first `size` bytes of `block` in a block of their own; `block` is wiped when dropped.
WipedBlock first_bytes(const WipedBlock& block, std::size_t size) {
  WipedBlock out(size);
  // Callers pass a `size` no larger than the block; resolve_plaintext_key only ever shortens it.
  std::copy_n(block.bytes().begin(), size, out.bytes().begin());
  return out;
}

}  // namespace

std::optional<WipedBlock> take_inline_key(std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  WipedBlock block(key->size());
  std::copy(key->begin(), key->end(), block.bytes().begin());
  // The string is wiped before reset, because destroying it alone would free its buffer without
  // clearing the key's bytes.
  agent_crypto::secret::wipe(*key);
  key.reset();
  return block;
}

agent_async::Task<std::expected<WipedBlock, CommandError>> resolve_plaintext_key(
    std::optional<WipedBlock> inline_key, bool from_stdin, std::string_view base_name, int fd,
    std::shared_ptr<agent_async::BlockingPool> blocking) {
  // Both sources at once are rejected before anything is read.
  if (inline_key && from_stdin) {
    co_return std::unexpected(CommandError(fmt::format("pass exactly one of --{0} <plaintext> or --{0}-stdin", base_name)));
  }
  // An inline key is returned exactly as typed; only the stdin line is trimmed.
  if (inline_key) co_return std::move(*inline_key);
  if (!from_stdin) {
    co_return std::unexpected(CommandError(fmt::format("provide --{0} <plaintext> or --{0}-stdin", base_name)));
  }
  std::expected<WipedBlock, std::string> line;
  // The lambda captures `line` by reference and `fd` by value; `line` lives in the coroutine frame
  // across the co_await.
  std::function<void()> reading = [&line, fd] { line = read_secret_line(fd); };
  co_await blocking->run(std::move(reading));
  if (!line) co_return std::unexpected(CommandError(fmt::format("failed to read --{}-stdin: {}", base_name, line.error())));
  std::size_t size = line->size();
  const auto bytes = line->bytes();
  while (size > 0 && (bytes[size - 1] == '\r' || bytes[size - 1] == '\n')) --size;
  // A line made only of line ends trims to nothing and is rejected as empty.
  if (size == 0) co_return std::unexpected(CommandError(fmt::format("empty --{}-stdin input", base_name)));
  // When nothing was trimmed, the block read is returned as it is instead of being copied.
  if (size == line->size()) co_return std::move(*line);
  // The untrimmed block in `line` is wiped when it is dropped after this copy.
  co_return first_bytes(*line, size);
}

std::expected<agent_proto::Json, CommandError> parse_default_params(const std::optional<std::string>& text) {
  // An absent option yields an empty object rather than null.
  if (!text) return agent_proto::Json::object();
  auto params = agent_proto::json::parse(*text);
  if (!params) return std::unexpected(CommandError("--default-params is not valid JSON: " + params.error().text()));
  if (!params->is_object()) return std::unexpected(CommandError("--default-params must be a JSON object"));
  return std::move(*params);
}

std::expected<std::vector<BulkModel>, CommandError> parse_bulk_models(std::string_view text) {
  using agent_proto::text::trim_white_space;
  std::vector<BulkModel> models;
  std::size_t start = 0;
  // Using `<=` lets the piece after the last comma be read. For "a=x,b=y", the first piece ends at
  // 3 and `start` becomes 4; `find` then returns npos, clamped to 7, giving "b=y", and `start`
  // becomes 8, which ends the loop.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = trim_white_space(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    // Only the first "=" splits the piece, so a model such as "m=1" in "a=m=1" keeps its own "=".
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      return std::unexpected(CommandError(fmt::format("--models entry '{}' must be 'name=model/path'", piece)));
    }
    const std::string_view name = trim_white_space(piece.substr(0, equals));
    const std::string_view model = trim_white_space(piece.substr(equals + 1));
    if (name.empty() || model.empty()) {
      return std::unexpected(CommandError(fmt::format("--models entry '{}' has empty name or model", piece)));
    }
    models.push_back(BulkModel{std::string(name), std::string(model)});
  }
  // Text made only of commas or blanks, or empty text, leaves no pair and is rejected here.
  if (models.empty()) return std::unexpected(CommandError("--models must contain at least one 'name=model' entry"));
  return models;
}

}  // namespace agent_cli::admin
