/*
 * Runs the `admin llm` subcommands. run_admin_llm first takes the provider key's text out of the
 * parsed command into a WipedBlock, applies the organisation rule, then visits the command variant
 * with LlmCommands, which routes each alternative to its function. Add, add-bulk and rotate
 * receive the key block, resolve it (inline or from standard input) with resolve_plaintext_key,
 * parse their other inputs and check the format before the store is opened within the
 * organisation. The remaining subcommands only check the format, open, query and print through
 * print_endpoint or print_endpoints. Each function returns its CommandError at the first failure.
 */
#include "admin/llm_command.hpp"

#include <unistd.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "admin/admin_records.hpp"
#include "admin/admin_renderers.hpp"
#include "admin/admin_store.hpp"
#include "admin/llm_inputs.hpp"
#include "admin/tenant_rule.hpp"
#include "agent_cli/output_format.hpp"
#include "agent_crypto/envelope.hpp"
#include "write_output.hpp"

namespace agent_cli::admin {

namespace {

using agent_crypto::envelope::Envelope;
using agent_crypto::kek::Kek;
using agent_crypto::secret::WipedBlock;
using agent_storage::llm_endpoints::LlmEndpointRecord;
using LlmOutcome = std::expected<void, CommandError>;

// The base names of the key options: `--key`/`--key-stdin`, `--new-key`/`--new-key-stdin`.
constexpr std::string_view kKey = "key";
// Used only by rotate, so its errors name `--new-key` or `--new-key-stdin`.
constexpr std::string_view kNewKey = "new-key";

// Prints one endpoint: its JSON form and a line end, or its metadata block.
LlmOutcome print_endpoint(const LlmEndpointRecord& endpoint, OutputFormat format, std::FILE* stream) {
  // JSON output gets a line end appended; the show renderer's text is written unchanged.
  const std::string text =
      format == OutputFormat::Json ? indented_json(endpoint) + "\n" : render_llm_show_text(endpoint);
  return quelmo::write_output(stream, text);
}

// Prints endpoints: a JSON array and a line end, or the table.
LlmOutcome print_endpoints(const std::vector<LlmEndpointRecord>& endpoints, OutputFormat format, std::FILE* stream) {
  const std::string text =
      format == OutputFormat::Json ? indented_json(endpoints) + "\n" : render_llm_list_text(endpoints);
  return quelmo::write_output(stream, text);
}

// `key` sealed under `kek`; "seal: " and the sealing error's text when it fails.
std::expected<Envelope, CommandError> seal(const WipedBlock& key, const Kek& kek) {
  // Each call produces an Envelope of its own from the key's bytes; the key block itself is left
  // untouched and can be sealed again.
  auto sealed = Envelope::seal(key.bytes(), kek);
  if (!sealed) return std::unexpected(CommandError("seal: " + sealed.error().text()));
  return std::move(*sealed);
}

// Order: key, default params, format, then database. Standard input is therefore read and every
// input validated before any connection is made.
agent_async::Task<LlmOutcome> add_endpoint(quelmo::AdminLlmCommand::Add& command, std::optional<WipedBlock> inline_key,
                                           const Kek& kek, quelmo::ProgramContext& context) {
  // Standard input is always the descriptor read when `--key-stdin` is given.
  auto key = co_await resolve_plaintext_key(std::move(inline_key), command.key_stdin, kKey, STDIN_FILENO,
                                            context.blocking);
  if (!key) co_return std::unexpected(std::move(key).error());
  auto params = parse_default_params(command.default_params);
  if (!params) co_return std::unexpected(std::move(params).error());
  const auto format = OutputFormat::parse(command.format);
  if (!format) co_return std::unexpected(format.error());
  auto opened = co_await open_in_org(std::move(command.database_url), std::move(command.org_id), context.blocking);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  // Sealing happens after the database opened; if it fails, nothing has been stored yet.
  auto envelope = seal(*key, kek);
  if (!envelope) co_return std::unexpected(std::move(envelope).error());
  agent_storage::llm_endpoints::CreateLlmEndpointRequest request{
      std::move(opened->org_id),  std::move(command.name), std::move(command.provider), std::move(command.model),
      std::move(*envelope),       std::move(command.tags), std::move(*params)};
  auto stored = co_await opened->store.storage().create_llm_endpoint(std::move(request));
  if (!stored) co_return std::unexpected(opened->store.failure("create_llm_endpoint", stored.error()));
  co_return print_endpoint(*stored, *format, context.standard_output);
}

// The key is resolved once and reused for every model; the model list and format are validated
// before the database is opened.
agent_async::Task<LlmOutcome> add_endpoints(quelmo::AdminLlmCommand::AddBulk& command,
                                            std::optional<WipedBlock> inline_key, const Kek& kek,
                                            quelmo::ProgramContext& context) {
  auto key = co_await resolve_plaintext_key(std::move(inline_key), command.key_stdin, kKey, STDIN_FILENO,
                                            context.blocking);
  if (!key) co_return std::unexpected(std::move(key).error());
  auto models = parse_bulk_models(command.models);
  if (!models) co_return std::unexpected(std::move(models).error());
  const auto format = OutputFormat::parse(command.format);
  if (!format) co_return std::unexpected(format.error());
  auto opened = co_await open_in_org(std::move(command.database_url), std::move(command.org_id), context.blocking);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  // One endpoint after another, each with a seal of its own; the ones stored before a failure
  // stay stored.
  std::vector<LlmEndpointRecord> stored;
  for (auto& entry : *models) {
    // Sealing inside the loop gives every endpoint its own envelope while the same key block is
    // reused.
    auto envelope = seal(*key, kek);
    if (!envelope) co_return std::unexpected(std::move(envelope).error());
    // The organisation id, provider and tags are copied because every iteration needs them, while
    // each entry's name and model are moved since each entry is used once. Bulk endpoints always
    // get an empty parameter object.
    agent_storage::llm_endpoints::CreateLlmEndpointRequest request{
        opened->org_id,       std::move(entry.name), command.provider,           std::move(entry.model),
        std::move(*envelope), command.tags,          agent_proto::Json::object()};
    auto created = co_await opened->store.storage().create_llm_endpoint(std::move(request));
    // On failure `stored` is discarded, so endpoints created in earlier iterations remain in the
    // database but are not printed.
    if (!created) co_return std::unexpected(opened->store.failure("create_llm_endpoint", created.error()));
    stored.push_back(std::move(*created));
  }
  co_return print_endpoints(stored, *format, context.standard_output);
}

agent_async::Task<LlmOutcome> list_endpoints(quelmo::AdminLlmCommand::List& command, quelmo::ProgramContext& context) {
  const auto format = OutputFormat::parse(command.format);
  if (!format) co_return std::unexpected(format.error());
  auto opened = co_await open_in_org(std::move(command.database_url), std::move(command.org_id), context.blocking);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  // The optional tag is handed to storage, which narrows the list to endpoints carrying it.
  auto listed = co_await opened->store.storage().list_llm_endpoints(std::move(opened->org_id), std::move(command.tag));
  if (!listed) co_return std::unexpected(opened->store.failure("list_llm_endpoints", listed.error()));
  co_return print_endpoints(*listed, *format, context.standard_output);
}

agent_async::Task<LlmOutcome> show_endpoint(quelmo::AdminLlmCommand::Show& command, quelmo::ProgramContext& context) {
  const auto format = OutputFormat::parse(command.format);
  if (!format) co_return std::unexpected(format.error());
  auto opened = co_await open_in_org(std::move(command.database_url), std::move(command.org_id), context.blocking);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto found = co_await opened->store.storage().get_llm_endpoint(std::move(opened->org_id), std::move(command.name));
  if (!found) co_return std::unexpected(opened->store.failure("get_llm_endpoint", found.error()));
  co_return print_endpoint(*found, *format, context.standard_output);
}

agent_async::Task<LlmOutcome> remove_endpoint(quelmo::AdminLlmCommand::Remove& command, quelmo::ProgramContext& context) {
  auto opened = co_await open_in_org(std::move(command.database_url), std::move(command.org_id), context.blocking);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  // The name is passed without a move because the confirmation line reuses it.
  auto removed = co_await opened->store.storage().remove_llm_endpoint(std::move(opened->org_id), command.name);
  if (!removed) co_return std::unexpected(opened->store.failure("remove_llm_endpoint", removed.error()));
  co_return quelmo::write_output(context.standard_output, "LLM endpoint '" + command.name + "' removed.\n");
}

agent_async::Task<LlmOutcome> rename_endpoint(quelmo::AdminLlmCommand::Rename& command, quelmo::ProgramContext& context) {
  auto opened = co_await open_in_org(std::move(command.database_url), std::move(command.org_id), context.blocking);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  // The confirmation shows the name storage returns in `renamed`, not `command.to` as typed.
  auto renamed =
      co_await opened->store.storage().rename_llm_endpoint(std::move(opened->org_id), command.from, command.to);
  if (!renamed) co_return std::unexpected(opened->store.failure("rename_llm_endpoint", renamed.error()));
  co_return quelmo::write_output(context.standard_output,
                                 "Renamed '" + command.from + "' \u2192 '" + renamed->name + "'.\n");
}

// Unlike add, the key is not sealed here: the master key and the key's raw bytes are both passed
// to the storage call, which rotates every endpoint matching the tag and provider filter.
agent_async::Task<LlmOutcome> rotate_endpoints(quelmo::AdminLlmCommand::Rotate& command,
                                               std::optional<WipedBlock> inline_key, const Kek& kek,
                                               quelmo::ProgramContext& context) {
  auto key =
      co_await resolve_plaintext_key(std::move(inline_key), command.new_key_stdin, kNewKey, STDIN_FILENO,
                                     context.blocking);
  if (!key) co_return std::unexpected(std::move(key).error());
  const auto format = OutputFormat::parse(command.format);
  if (!format) co_return std::unexpected(format.error());
  auto opened = co_await open_in_org(std::move(command.database_url), std::move(command.org_id), context.blocking);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  agent_storage::llm_endpoints::RotateByFilterRequest request{std::move(opened->org_id), std::move(command.tag),
                                                              std::move(command.provider)};
  auto rotated = co_await opened->store.storage().rotate_llm_endpoints_by_filter(std::move(request), kek, key->bytes());
  if (!rotated) co_return std::unexpected(opened->store.failure("rotate", rotated.error()));
  // An empty match prints this sentence in either format, including JSON, instead of an empty
  // list.
  if (rotated->empty()) {
    co_return quelmo::write_output(context.standard_output, "No endpoints matched the filter, nothing rotated.\n");
  }
  co_return print_endpoints(*rotated, *format, context.standard_output);
}

// The command each alternative of `AdminLlmCommand` leads to; the ones that take a provider key
// get its text taken out of the record.
struct LlmCommands {
  // A reference to run_admin_llm's block; each of the three key-taking operators moves it into its
  // task, and a visit runs exactly one operator.
  std::optional<WipedBlock>& inline_key;
  const Kek& kek;
  quelmo::ProgramContext& context;

  // The key block is moved into the called coroutine's by-value parameter, so the task does not
  // depend on this struct, which is only a temporary of the visit.
  agent_async::Task<LlmOutcome> operator()(quelmo::AdminLlmCommand::Add& add) const {
    return add_endpoint(add, std::move(inline_key), kek, context);
  }
  agent_async::Task<LlmOutcome> operator()(quelmo::AdminLlmCommand::AddBulk& add_bulk) const {
    return add_endpoints(add_bulk, std::move(inline_key), kek, context);
  }
  // List, show, remove and rename take only the context; for them the key block is left empty by
  // key_option.
  agent_async::Task<LlmOutcome> operator()(quelmo::AdminLlmCommand::List& list) const {
    return list_endpoints(list, context);
  }
  agent_async::Task<LlmOutcome> operator()(quelmo::AdminLlmCommand::Show& show) const {
    return show_endpoint(show, context);
  }
  agent_async::Task<LlmOutcome> operator()(quelmo::AdminLlmCommand::Remove& remove) const {
    return remove_endpoint(remove, context);
  }
  agent_async::Task<LlmOutcome> operator()(quelmo::AdminLlmCommand::Rename& rename) const {
    return rename_endpoint(rename, context);
  }
  agent_async::Task<LlmOutcome> operator()(quelmo::AdminLlmCommand::Rotate& rotate) const {
    return rotate_endpoints(rotate, std::move(inline_key), kek, context);
  }
};

// The key option of the commands that take a provider key; none for the others.
std::optional<std::string>* key_option(quelmo::AdminLlmCommand& command) {
  // Returns a pointer into the variant's active alternative so that take_inline_key can wipe the
  // text in place.
  if (auto* add = std::get_if<quelmo::AdminLlmCommand::Add>(&command)) return &add->key;
  if (auto* add_bulk = std::get_if<quelmo::AdminLlmCommand::AddBulk>(&command)) return &add_bulk->key;
  if (auto* rotate = std::get_if<quelmo::AdminLlmCommand::Rotate>(&command)) return &rotate->new_key;
  // The other alternatives carry no key option.
  return nullptr;
}

}  // namespace

agent_async::Task<LlmOutcome> run_admin_llm(quelmo::AdminLlmCommand& command, Kek kek, bool multi_tenant,
                                            quelmo::ProgramContext& context) {
  // std::visit is applied to the variant base, not to the derived command type.
  auto& alternatives = static_cast<quelmo::AdminLlmCommand::variant&>(command);
  // The key's text leaves the record first, so that it is wiped whichever check fails.
  std::optional<std::string>* key_text = key_option(command);
  // Extraction happens before the organisation check, so the text is wiped even when that check
  // fails.
  std::optional<WipedBlock> inline_key = key_text != nullptr ? take_inline_key(*key_text) : std::nullopt;
  // Every alternative must have an `org_id` member, since the generic lambda reads it from
  // whichever one is active.
  const std::optional<std::string>& org_id =
      std::visit([](const auto& leaf) -> const std::optional<std::string>& { return leaf.org_id; }, alternatives);
  if (auto allowed = require_explicit_org_if_multi_tenant(org_id, multi_tenant); !allowed) {
    co_return std::unexpected(std::move(allowed).error());
  }
  // The task is created first and awaited on the next line; `kek` passed to it refers to this
  // coroutine's own parameter, which lives until the await completes.
  auto task = std::visit(LlmCommands{inline_key, kek, context}, alternatives);
  co_return co_await std::move(task);
}

}  // namespace agent_cli::admin
