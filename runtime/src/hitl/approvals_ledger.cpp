#include "agent_runtime/hitl/approvals_ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_proto/text/utf8.hpp"
#include "agent_runtime/hitl/hitl_errors.hpp"
#include "agent_storage/open.hpp"
#include "agent_storage/url_redaction.hpp"

namespace agent_runtime::hitl {

using agent_proto::FrameworkError;

namespace {

constexpr std::string_view kSqliteScheme = "sqlite:";

std::string system_error_text(int error) { return std::strerror(error); }

// The URL that follows the "sqlite:" put in front of a ledger setting, if any: a database URL
// given in full ("sqlite:postgres://user:secret@host/db") keeps its own password there.
std::string_view inner_url(std::string_view url) {
  return url.starts_with(kSqliteScheme) ? url.substr(kSqliteScheme.size()) : std::string_view();
}

// `url` as messages show it: its passwords hidden, those of the URL behind the prefix too.
std::string shown_url(std::string_view url) {
  const std::string redacted = agent_storage::redact_database_url(url);
  if (!redacted.starts_with(kSqliteScheme)) return redacted;
  return std::string(kSqliteScheme) + agent_storage::redact_database_url(inner_url(redacted));
}

// A storage error's `text` about `url` without the passwords of either URL.
std::string shown_text(std::string_view text, std::string_view url) {
  return agent_storage::redact_database_url_secrets(agent_storage::redact_database_url_secrets(text, url),
                                                    inner_url(url));
}

}  // namespace

std::optional<std::string> read_ledger_setting() {
  const char* value = std::getenv(std::string(kLedgerPathVariable).c_str());
  if (value == nullptr || !agent_proto::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string ledger_url(const std::optional<std::string>& setting) {
  if (!setting) return std::string(kDefaultLedgerUrl);
  if (setting->starts_with(kSqliteScheme)) return *setting;
  return std::string(kSqliteScheme) + *setting;
}

std::expected<void, std::string> prepare_private_ledger_file(const std::string& path) {
  // Two rounds: a file that disappears between the failed exclusive creation and its inspection
  // is created in the second.
  for (int round = 0; round < 2; ++round) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      // The umask may only have narrowed the mode; set it exactly.
      const int changed = ::fchmod(fd, S_IRUSR | S_IWUSR);
      const int error = errno;
      ::close(fd);
      if (changed != 0) return std::unexpected("cannot create ledger file: " + system_error_text(error));
      return {};
    }
    if (errno != EEXIST) return std::unexpected("cannot create ledger file: " + system_error_text(errno));
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected("cannot inspect ledger file: " + system_error_text(errno));
    }
    if (S_ISLNK(info.st_mode)) return std::unexpected(std::string("ledger file is a symbolic link"));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("ledger file is not a regular file"));
    if (info.st_uid != ::geteuid()) return std::unexpected(std::string("ledger file belongs to another user"));
    return {};
  }
  return std::unexpected("cannot create ledger file: " + system_error_text(ENOENT));
}

agent_async::Task<std::expected<std::shared_ptr<agent_storage::Storage>, FrameworkError>> open_ledger(
    std::string url, std::shared_ptr<agent_async::BlockingPool> blocking) {
  const std::string shown = shown_url(url);
  if (url == kDefaultLedgerUrl) {
    std::expected<void, std::string> prepared;
    std::function<void()> prepare = [&prepared] {
      prepared = prepare_private_ledger_file(std::string(kDefaultLedgerPath));
    };
    co_await blocking->run(std::move(prepare));
    if (!prepared) co_return std::unexpected(ledger_open_failed(shown, prepared.error()));
  }
  auto opened = co_await agent_storage::open(url, blocking);
  if (!opened) {
    co_return std::unexpected(
        ledger_open_failed(shown, shown_text(opened.error().text(), url)));
  }
  std::shared_ptr<agent_storage::Storage> store = std::move(*opened);
  auto migrated = co_await store->migrate();
  if (!migrated) {
    co_return std::unexpected(
        ledger_migrate_failed(shown, shown_text(migrated.error().text(), url)));
  }
  co_return store;
}

}  // namespace agent_runtime::hitl
