/*
 * Builds "{step}: {text}", passing the text through redact_database_url_secrets with `url` so that
 * URL's secrets stay out of the message.
 */
#include "lib/storage_failure.hpp"

#include <fmt/format.h>

#include "agent_storage/url_redaction.hpp"

namespace agent_cli {

CommandError storage_failure(std::string_view step, const agent_storage::error::StorageError& error,
                             std::string_view url) {
  return CommandError(fmt::format("{}: {}", step, agent_storage::redact_database_url_secrets(error.text(), url)));
}

}  // namespace agent_cli
