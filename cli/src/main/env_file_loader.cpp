#include "env_file_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "agent_cli/environment.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_proto/text/white_space.hpp"
#include "env_file_reader.hpp"
#include "os_error_text.hpp"

namespace quelmo {

namespace {

namespace fs = std::filesystem;

// The ".gitignore" lines that keep a ".env" file out of the repository.
// The loader's lines belong to the program's main module.
constexpr std::string_view kEnvFileLogTarget = "quelmo";
constexpr std::array<std::string_view, 4> kIgnoringLines = {".env", "*.env", "/.env", ".env*"};

// Why a load did not happen: the file (or the working directory) does not exist, or another
// failure with its text.
struct LoadFailure {
  bool not_found = false;
  std::string error;
};

LoadFailure failure_of(int error) { return LoadFailure{error == ENOENT, os_error_text(error)}; }

// The first regular file named ".env" from the working directory upward.
std::expected<fs::path, LoadFailure> search_upward() {
  std::error_code error;
  fs::path directory = fs::current_path(error);
  if (error) return std::unexpected(failure_of(error.value()));
  while (true) {
    fs::path candidate = directory / ".env";
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0) {
      if (S_ISREG(info.st_mode)) return candidate;
    } else if (errno != ENOENT) {
      return std::unexpected(failure_of(errno));
    }
    fs::path parent = directory.parent_path();
    if (parent == directory) return std::unexpected(LoadFailure{true, {}});
    directory = std::move(parent);
  }
}

// Sets the file's definitions that do not meet a variable already set to valid UTF-8, up to the
// first malformed one.
std::expected<void, LoadFailure> apply_definitions(std::string text) {
  EnvFileReader reader(std::move(text), process_environment());
  while (true) {
    auto entry = reader.next();
    // The definition is shown masked: a malformed line usually holds a secret.
    if (!entry) return std::unexpected(LoadFailure{false, entry.error().masked_message()});
    if (!*entry) return {};
    const char* current = std::getenv((*entry)->name.c_str());
    if (current != nullptr && agent_proto::text::is_valid_utf8(current)) continue;
    if (::setenv((*entry)->name.c_str(), (*entry)->value.c_str(), 1) != 0) {
      return std::unexpected(failure_of(errno));
    }
  }
}

std::expected<fs::path, LoadFailure> load(const std::optional<fs::path>& path) {
  fs::path file;
  if (path) {
    file = *path;
  } else {
    auto found = search_upward();
    if (!found) return std::unexpected(std::move(found).error());
    file = std::move(*found);
  }
  auto text = read_env_file_text(file);
  if (!text) return std::unexpected(failure_of(text.error()));
  auto applied = apply_definitions(std::move(*text));
  if (!applied) return std::unexpected(std::move(applied).error());
  return file;
}

// True when `path` is a regular file of UTF-8 text with a line that keeps ".env" files out.
bool gitignore_excludes_env(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  auto text = read_env_file_text(path);
  if (!text || !agent_proto::text::is_valid_utf8(*text)) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = agent_proto::text::trim_white_space(line);
    for (const std::string_view ignoring : kIgnoringLines) {
      if (line == ignoring) return true;
    }
  }
  return false;
}

// The directory in which the walk of the git-tree check begins: the physical directory that
// holds the file. A relative path taken as written would end the walk at the working directory,
// and one with ".." would walk down again, missing a working tree above.
fs::path walk_start(const fs::path& env_file) {
  std::error_code error;
  fs::path directory = fs::absolute(env_file, error).parent_path();
  if (error) return env_file.parent_path();
  fs::path physical = fs::canonical(directory, error);
  if (error) return directory;
  return physical;
}

}  // namespace

std::expected<std::string, int> read_env_file_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[16384];
  int error = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (error != 0) return std::unexpected(error);
  return text;
}

void load_env_file(const std::optional<fs::path>& path) {
  auto loaded = load(path);
  if (!loaded) {
    if (loaded.error().not_found) {
      agent_log::debug(kEnvFileLogTarget, "No .env file found; relying on process environment");
    } else {
      agent_log::warn(kEnvFileLogTarget, "Failed to load .env file; relying on process environment",
                      {{"error", loaded.error().error}});
    }
    return;
  }
  agent_log::info(kEnvFileLogTarget, "Loaded .env file", {{"env_file", loaded->string()}});
  warn_if_env_in_unguarded_git_tree(*loaded);
}

void warn_if_env_in_unguarded_git_tree(const fs::path& env_file) {
  bool ignored = false;
  fs::path directory = walk_start(env_file);
  while (true) {
    std::error_code error;
    const bool has_git = fs::exists(fs::symlink_status(directory / ".git", error));
    if (!ignored) ignored = gitignore_excludes_env(directory / ".gitignore");
    if (has_git && !error) {
      if (!ignored) {
        agent_log::warn(kEnvFileLogTarget,
                        "Loaded .env file inside a git working tree, but no .gitignore along the parent walk excludes "
                        "`.env`. Add `.env` to .gitignore to avoid committing secrets.",
                        {{"env_file", env_file.string()}});
      }
      return;
    }
    if (directory.empty()) return;
    fs::path parent = directory.parent_path();
    if (parent == directory) return;
    directory = std::move(parent);
  }
}

std::optional<fs::path> find_env_file_walking_up() {
  std::error_code error;
  fs::path directory = fs::current_path(error);
  if (error) return std::nullopt;
  while (true) {
    fs::path candidate = directory / ".env";
    if (fs::exists(candidate, error)) return candidate;
    fs::path parent = directory.parent_path();
    if (parent == directory) return std::nullopt;
    directory = std::move(parent);
  }
}

}  // namespace quelmo
