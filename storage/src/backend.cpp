#include "agent_storage/backend.hpp"

#include <string>

#include <boost/url/parse.hpp>

#include "agent_storage/url_redaction.hpp"

namespace agent_storage::backend {

std::expected<Backend, error::StorageError> Backend::detect(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (parsed.has_error()) {
    return std::unexpected(
        error::StorageError(error::StorageErrorCode::InvalidUrl, "database URL is not a valid URL")
            .with_detail("url", redact_database_url(url))
            .with_source(error::ErrorSource{"url", parsed.error().message(), nullptr}));
  }
  std::string scheme(parsed->scheme());
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (scheme == "sqlite") {
    return Backend(Sqlite);
  }
  if (scheme == "postgres" || scheme == "postgresql") {
    return Backend(Postgres);
  }
  return std::unexpected(error::StorageError(error::StorageErrorCode::UnsupportedBackend, "database backend not supported")
                             .with_detail("scheme", scheme));
}

}  // namespace agent_storage::backend
