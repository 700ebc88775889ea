#pragma once

// Database URLs with their secrets hidden. A database URL may carry a password in its
// user-info ("postgres://user:secret@host/db") or as a "password=" query parameter; neither may
// reach an error detail, a log line or a message. Every place that shows a database URL shows
// it through this function. It does not check that the text is a URL.

#include <string>
#include <string_view>

namespace agent_storage {

// The text shown in place of a hidden password.
inline constexpr std::string_view kRedactedPassword = "***";

// `url` with the password of its user-info (the text between the first ":" and the last "@"
// of the authority that follows "://", which runs to the next "/" whatever it holds, a "?" or
// "#" included) and the value of every query parameter named "password" (ASCII case ignored)
// replaced by "***". Everything else, the user name included,
// is kept as written; an empty password stays empty. Pure; cannot fail.
[[nodiscard]] std::string redact_database_url(std::string_view url);

// `text` (a driver's message about `url`) with every non-empty password of `url`, as written in
// it, replaced by "***" wherever it occurs: a URL parser may quote the piece it could not read,
// or the whole URL. Pure; cannot fail.
[[nodiscard]] std::string redact_database_url_secrets(std::string_view text, std::string_view url);

}  // namespace agent_storage
