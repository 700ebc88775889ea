/*
 * Runs one `admin orgs` command: `run_admin_orgs` picks the record's alternative and hands it to
 * one of four coroutines. Each coroutine opens and migrates the database the record names, makes
 * one storage call and prints the result on the context's standard output. Every step returns at
 * once with its error, so nothing is printed unless all earlier steps succeeded. Storage failures
 * go through the store's `failure` helper together with the storage call's name. Only `create` and
 * `list` take a format, and they parse it before the store is opened.
 */
#include "admin/orgs_command.hpp"

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "admin/admin_records.hpp"
#include "admin/admin_renderers.hpp"
#include "admin/admin_store.hpp"
#include "agent_cli/output_format.hpp"
#include "write_output.hpp"

namespace agent_cli::admin {

namespace {

using OrgsOutcome = std::expected<void, CommandError>;

agent_async::Task<OrgsOutcome> create_organisation(quelmo::AdminOrgsCommand::Create command,
                                                   quelmo::ProgramContext& context) {
  // A bad `--format` fails here, before any connection or migration work is done.
  const auto format = OutputFormat::parse(command.format);
  if (!format) co_return std::unexpected(format.error());
  auto store = co_await open_and_migrate(std::move(command.database_url), context.blocking);
  if (!store) co_return std::unexpected(std::move(store).error());
  auto created = co_await store->storage().create_org(std::move(command.name));
  if (!created) co_return std::unexpected(store->failure("create_org", created.error()));
  const std::string text =
      *format == OutputFormat::Json ? indented_json(*created) + "\n" : render_org_created_text(*created);
  co_return quelmo::write_output(context.standard_output, text);
}

agent_async::Task<OrgsOutcome> list_organisations(quelmo::AdminOrgsCommand::List command,
                                                  quelmo::ProgramContext& context) {
  const auto format = OutputFormat::parse(command.format);
  if (!format) co_return std::unexpected(format.error());
  auto store = co_await open_and_migrate(std::move(command.database_url), context.blocking);
  if (!store) co_return std::unexpected(std::move(store).error());
  auto orgs = co_await store->storage().list_orgs();
  if (!orgs) co_return std::unexpected(store->failure("list_orgs", orgs.error()));
  const std::string text = *format == OutputFormat::Json ? indented_json(*orgs) + "\n" : render_orgs_list_text(*orgs);
  co_return quelmo::write_output(context.standard_output, text);
}

agent_async::Task<OrgsOutcome> rename_organisation(quelmo::AdminOrgsCommand::Rename command,
                                                   quelmo::ProgramContext& context) {
  auto store = co_await open_and_migrate(std::move(command.database_url), context.blocking);
  if (!store) co_return std::unexpected(std::move(store).error());
  auto renamed = co_await store->storage().rename_org(command.id, std::move(command.to));
  if (!renamed) co_return std::unexpected(store->failure("rename_org", renamed.error()));
  // The id is printed as the command gave it, and the new name as the storage returned it, with
  // the two joined by an arrow (U+2192).
  co_return quelmo::write_output(context.standard_output,
                                 "Renamed org '" + command.id + "' \u2192 '" + renamed->name + "'.\n");
}

agent_async::Task<OrgsOutcome> remove_organisation(quelmo::AdminOrgsCommand::Remove command,
                                                   quelmo::ProgramContext& context) {
  auto store = co_await open_and_migrate(std::move(command.database_url), context.blocking);
  if (!store) co_return std::unexpected(std::move(store).error());
  auto removed = co_await store->storage().remove_org(command.id);
  if (!removed) co_return std::unexpected(store->failure("remove_org", removed.error()));
  // Only the command's id is printed; the removal's result is used only to tell success from
  // failure.
  co_return quelmo::write_output(context.standard_output,
                                 "Org " + command.id + " removed (api_keys + llm_endpoints cascaded).\n");
}

}  // namespace

// Create, List and Rename are tried in that order, and anything else is taken as Remove.
// `std::get` throws `std::bad_variant_access` if the record holds none of these.
agent_async::Task<OrgsOutcome> run_admin_orgs(quelmo::AdminOrgsCommand command, quelmo::ProgramContext& context) {
  if (auto* create = std::get_if<quelmo::AdminOrgsCommand::Create>(&command)) {
    // The alternative is moved out of `command`, which is not read again afterwards.
    co_return co_await create_organisation(std::move(*create), context);
  }
  if (auto* list = std::get_if<quelmo::AdminOrgsCommand::List>(&command)) {
    co_return co_await list_organisations(std::move(*list), context);
  }
  if (auto* rename = std::get_if<quelmo::AdminOrgsCommand::Rename>(&command)) {
    co_return co_await rename_organisation(std::move(*rename), context);
  }
  co_return co_await remove_organisation(std::move(std::get<quelmo::AdminOrgsCommand::Remove>(command)), context);
}

}  // namespace agent_cli::admin
