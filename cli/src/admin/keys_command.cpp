/*
 * Runs the four `admin keys` subcommands. run_admin_keys picks the variant's alternative and hands
 * it to create_key, list_keys, revoke_key or rotate_key. Create and rotate share new_key, which
 * generates a plaintext key and hashes it on the CPU pool, and print_created, which prints the
 * stored record together with that plaintext; only the prefix and hash are passed to storage.
 * Create and list apply the organisation rule and open the store within an organisation, while
 * revoke and rotate use open_and_migrate and address a key by id alone. Each step returns its
 * CommandError at the first failure, so printing happens only after every earlier step succeeded.
 */
#include "admin/keys_command.hpp"

#include <functional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "admin/admin_output.hpp"
#include "admin/admin_records.hpp"
#include "admin/admin_renderers.hpp"
#include "admin/admin_store.hpp"
#include "admin/tenant_rule.hpp"
#include "agent_auth/hash.hpp"
#include "agent_auth/key.hpp"
#include "agent_auth/scope.hpp"
#include "agent_cli/output_format.hpp"
#include "write_output.hpp"

namespace agent_cli::admin {

namespace {

using agent_auth::key::ApiKeyPlaintext;
using agent_storage::api_keys::ApiKeyRecord;
using KeysOutcome = std::expected<void, CommandError>;

// A key generated and hashed, ready to be stored.
struct NewKey {
  // Kept until print_created has shown it; storage receives only the prefix and hash.
  ApiKeyPlaintext plaintext;
  // Passed to storage and also shown in the printed key, so callers copy it rather than move it.
  std::string prefix;
  // Moved into the create request, but passed without a move to rotate_api_key.
  std::string hash;
};

// Generates a key and hashes it on `cpu` (the hash takes tens of milliseconds of computing).
agent_async::Task<std::expected<NewKey, CommandError>> new_key(std::shared_ptr<agent_async::BlockingPool> cpu) {
  ApiKeyPlaintext plaintext = ApiKeyPlaintext::generate();
  std::expected<std::string, agent_auth::error::AuthError> hash;
  // The lambda captures `hash` and `plaintext` by reference; both are locals of this coroutine's
  // frame, which persists across the co_await below.
  std::function<void()> hashing = [&hash, &plaintext] { hash = agent_auth::hash::hash_key(plaintext); };
  co_await cpu->run(std::move(hashing));
  // A hashing failure ends here, before the prefix is taken, with "hash: " and the auth error's
  // text.
  if (!hash) co_return std::unexpected(CommandError("hash: " + hash.error().text()));
  std::string prefix = plaintext.lookup_prefix();
  co_return NewKey{std::move(plaintext), std::move(prefix), std::move(*hash)};
}

// Prints the key just stored as `record`, in its text block or as JSON; every text that holds the
// key is wiped once written.
KeysOutcome print_created(const ApiKeyRecord& record, const NewKey& key, OutputFormat format, std::FILE* stream) {
  // The scope's name is turned into a std::string because CreatedApiKey holds its own text.
  const CreatedApiKey created{record.id, record.name, std::string(record.scope.name()),
                              agent_crypto::secret::Secret::from_string(key.plaintext.expose()), key.prefix};
  std::string text = format == OutputFormat::Json ? created_key_json(created) : render_created_key_text(created);
  // The record's id is passed along so that a failed write can still name the key that was already
  // stored.
  return print_issued_key(stream, text, record.id);
}

// The checks that need no database (organisation rule, scope, format) come first, so bad input
// never opens a connection or spends time hashing a key.
agent_async::Task<KeysOutcome> create_key(quelmo::AdminKeysCommand::Create command, bool multi_tenant,
                                  quelmo::ProgramContext& context) {
  if (auto allowed = require_explicit_org_if_multi_tenant(command.org_id, multi_tenant); !allowed) {
    co_return std::unexpected(std::move(allowed).error());
  }
  const auto scope = agent_auth::scope::Scope::parse(command.scope);
  if (!scope) {
    // The offending text is echoed back in the message, followed by the full list of accepted
    // scope spellings.
    co_return std::unexpected(CommandError(fmt::format(
        "unknown scope '{}' (expected read | run | webhook_admin | event_publish | event_subscribe | schedule_admin | "
        "conversation_admin | admin | super_admin; the colon-namespaced forms `webhook:admin` / `event:publish` / "
        "`event:subscribe` / `schedule:admin` / `conversation:admin` are also accepted)",
        command.scope)));
  }
  const auto format = OutputFormat::parse(command.format);
  if (!format) co_return std::unexpected(format.error());
  // On success `opened` holds the store and the resolved organisation id, which the request below
  // takes over.
  auto opened = co_await open_in_org(std::move(command.database_url), std::move(command.org_id), context.blocking);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  // The key is generated only after the database opened, so a connection failure never costs a
  // hash.
  auto key = co_await new_key(context.cpu);
  if (!key) co_return std::unexpected(std::move(key).error());
  // The prefix is copied because print_created still shows it; the hash is moved since nothing
  // after this uses it.
  agent_storage::api_keys::CreateApiKeyRequest request{std::move(opened->org_id), std::move(command.name), *scope,
                                                       key->prefix, std::move(key->hash)};
  auto stored = co_await opened->store.storage().create_api_key(std::move(request));
  // The prefix "create_api_key" names the storage call in the error text.
  if (!stored) co_return std::unexpected(opened->store.failure("create_api_key", stored.error()));
  co_return print_created(*stored, *key, *format, context.standard_output);
}

// Follows the same order as create_key: organisation rule, format, then open and query; keys come
// back as storage orders them.
agent_async::Task<KeysOutcome> list_keys(quelmo::AdminKeysCommand::List command, bool multi_tenant,
                                quelmo::ProgramContext& context) {
  if (auto allowed = require_explicit_org_if_multi_tenant(command.org_id, multi_tenant); !allowed) {
    co_return std::unexpected(std::move(allowed).error());
  }
  const auto format = OutputFormat::parse(command.format);
  if (!format) co_return std::unexpected(format.error());
  auto opened = co_await open_in_org(std::move(command.database_url), std::move(command.org_id), context.blocking);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  auto keys = co_await opened->store.storage().list_api_keys(std::move(opened->org_id));
  if (!keys) co_return std::unexpected(opened->store.failure("list_api_keys", keys.error()));
  // Only the JSON form gets a trailing line end added here; the text renderer's output is written
  // as it is.
  const std::string text = *format == OutputFormat::Json
                               ? agent_proto::json::dump_indented(key_list_json(*keys)) + "\n"
                               : render_key_list_text(*keys);
  co_return quelmo::write_output(context.standard_output, text);
}

// Takes no `multi_tenant` and no format: the key is found by id alone, in a store opened with
// open_and_migrate rather than within an organisation.
agent_async::Task<KeysOutcome> revoke_key(quelmo::AdminKeysCommand::Revoke command, quelmo::ProgramContext& context) {
  auto store = co_await open_and_migrate(std::move(command.database_url), context.blocking);
  if (!store) co_return std::unexpected(std::move(store).error());
  // The id is passed without a move because the confirmation line below reuses it.
  auto revoked = co_await store->storage().revoke_api_key(command.id);
  if (!revoked) co_return std::unexpected(store->failure("revoke", revoked.error()));
  co_return quelmo::write_output(context.standard_output, "API key " + command.id + " revoked.\n");
}

// The format is checked before the database is opened, so an unknown format fails without a
// connection.
agent_async::Task<KeysOutcome> rotate_key(quelmo::AdminKeysCommand::Rotate command, quelmo::ProgramContext& context) {
  const auto format = OutputFormat::parse(command.format);
  if (!format) co_return std::unexpected(format.error());
  auto store = co_await open_and_migrate(std::move(command.database_url), context.blocking);
  if (!store) co_return std::unexpected(std::move(store).error());
  auto key = co_await new_key(context.cpu);
  if (!key) co_return std::unexpected(std::move(key).error());
  // The id is moved since it is not needed again; the prefix stays in `key` because print_created
  // shows it.
  auto rotated = co_await store->storage().rotate_api_key(std::move(command.id), key->prefix, key->hash);
  if (!rotated) co_return std::unexpected(store->failure("rotate", rotated.error()));
  co_return print_created(*rotated, *key, *format, context.standard_output);
}

}  // namespace

// Only create and list receive `multi_tenant`, since they work within an organisation; revoke and
// rotate address keys by id. The last branch uses std::get, which throws std::bad_variant_access
// if the command holds an alternative not matched above.
agent_async::Task<KeysOutcome> run_admin_keys(quelmo::AdminKeysCommand command, bool multi_tenant,
                                          quelmo::ProgramContext& context) {
  if (auto* create_command = std::get_if<quelmo::AdminKeysCommand::Create>(&command)) {
    co_return co_await create_key(std::move(*create_command), multi_tenant, context);
  }
  if (auto* list_command = std::get_if<quelmo::AdminKeysCommand::List>(&command)) {
    co_return co_await list_keys(std::move(*list_command), multi_tenant, context);
  }
  if (auto* revoke_command = std::get_if<quelmo::AdminKeysCommand::Revoke>(&command)) {
    co_return co_await revoke_key(std::move(*revoke_command), context);
  }
  co_return co_await rotate_key(std::move(std::get<quelmo::AdminKeysCommand::Rotate>(command)), context);
}

}  // namespace agent_cli::admin
