#pragma once

// The inputs of the `admin llm` commands that are read before the database is opened: the
// provider key (from its option or from one line of standard input), the default parameters of
// `add` and the model list of `add-bulk`. Every failure is a plain error naming the option.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_async/blocking_pool.hpp"
#include "agent_async/task.hpp"
#include "agent_cli/command_error.hpp"
#include "agent_crypto/wiped_block.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_cli::admin {

// The text of a key option (`--key`, `--new-key`) moved into a block of its own, as typed, blanks
// included; the text in `key` is wiped and the option reset. None when the option is absent.
// Called on the parsed record before anything else, so the text is wiped on every path.
[[nodiscard]] std::optional<agent_crypto::secret::WipedBlock> take_inline_key(std::optional<std::string>& key);

// The provider key of `add`, `add-bulk` ("key") or `rotate` ("new-key", the `base_name`), as
// bytes in a block wiped when dropped: `inline_key` (from take_inline_key), or with `from_stdin`
// one line of `fd` (read_secret_line, on `blocking`) without every carriage return and line feed
// at its end. Errors, with the base name for {0}: both given, "pass exactly one of --{0}
// <plaintext> or --{0}-stdin"; neither, "provide --{0} <plaintext> or --{0}-stdin"; a line that
// cannot be read, "failed to read --{0}-stdin: " and the reason; nothing left of the line,
// "empty --{0}-stdin input".
[[nodiscard]] agent_async::Task<std::expected<agent_crypto::secret::WipedBlock, CommandError>> resolve_plaintext_key(
    std::optional<agent_crypto::secret::WipedBlock> inline_key, bool from_stdin, std::string_view base_name, int fd,
    std::shared_ptr<agent_async::BlockingPool> blocking);

// The default parameters of `add`: an empty object without `text`, else `text` read as a JSON
// object. Errors: "--default-params is not valid JSON: " and the reader's message with its
// position; "--default-params must be a JSON object". Pure.
[[nodiscard]] std::expected<agent_proto::Json, CommandError> parse_default_params(
    const std::optional<std::string>& text);

// One endpoint of `add-bulk`: its name and its model.
struct BulkModel {
  std::string name;
  std::string model;
  friend bool operator==(const BulkModel&, const BulkModel&) = default;
};

// The `--models` list of `add-bulk`: `text` split at every ",", each piece trimmed of Unicode
// white space and skipped when empty, then split at its first "=" into name and model, each
// trimmed (a model may hold "=" or "/"); pairs in the order of the text, repeats kept. Errors,
// with the trimmed piece for {}: no "=", "--models entry '{}' must be 'name=model/path'"; an
// empty name or model, "--models entry '{}' has empty name or model"; no pair, "--models must
// contain at least one 'name=model' entry". Pure.
[[nodiscard]] std::expected<std::vector<BulkModel>, CommandError> parse_bulk_models(std::string_view text);

}  // namespace agent_cli::admin
