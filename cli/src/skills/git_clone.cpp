/*
 * Provides the clone step of a git skill install. CloneDirectory makes a private temporary
 * directory and removes its whole tree when destroyed. git_clone runs git as a child process with
 * a filtered copy of the environment and waits for it to finish. plain_http_to_remote_host picks
 * out unencrypted addresses aimed at any host other than loopback.
 */
#include "skills/git_clone.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "os_error_text.hpp"

extern "C" char** environ;

namespace agent_cli::skills {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kWithheldVariables = {"QUELMO_MASTER_KEY", "QUELMO_ADMIN_API_KEY",
                                                                "QUELMO_DATABASE_URL"};

// The process environment without the withheld variables, as "NAME=value" pointers into it.
std::vector<char*> environment_for_git() {
  std::vector<char*> kept;
  // environ is read at call time and the kept pointers alias its strings, so the environment must
  // not change before posix_spawnp uses them; an entry without "=" is compared by its whole text.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::ranges::find(kWithheldVariables, name) == kWithheldVariables.end()) kept.push_back(*entry);
  }
  kept.push_back(nullptr);
  return kept;
}

}  // namespace

std::expected<CloneDirectory, CommandError> CloneDirectory::create() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) {
    return std::unexpected(CommandError(
        fmt::format("Failed to create a temporary clone directory: {}", quelmo::os_error_text(error.value()))));
  }
  // mkdtemp replaces the trailing XXXXXX in place, which is why the name is built as a mutable
  // string before the call.
  std::string name = (base / "quelmo-skill-clone-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) {
    const int failure = errno;
    return std::unexpected(CommandError(fmt::format("Failed to create a temporary clone directory in {}: {}",
                                                    base.string(), quelmo::os_error_text(failure))));
  }
  return CloneDirectory(fs::path(std::move(name)));
}

// Clearing the source's path keeps its destructor from removing the directory that this value now
// owns.
CloneDirectory::CloneDirectory(CloneDirectory&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

CloneDirectory::~CloneDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::expected<void, CommandError> git_clone(const std::string& address, const fs::path& directory) {
  std::string program = "git";
  std::string clone = "clone";
  std::string depth = "--depth";
  std::string one = "1";
  std::string url = address;
  std::string target = directory.string();
  std::array<char*, 7> argv = {program.data(), clone.data(), depth.data(), one.data(),
                               url.data(),     target.data(), nullptr};
  std::vector<char*> environment = environment_for_git();
  ::pid_t child = -1;
  // With null attributes and file actions, the child inherits standard input, output and error;
  // posix_spawnp returns its error number rather than setting errno.
  const int started = ::posix_spawnp(&child, "git", nullptr, nullptr, argv.data(), environment.data());
  if (started != 0) {
    return std::unexpected(
        CommandError(fmt::format("Failed to run `git clone`: {}", quelmo::os_error_text(started))));
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it, so an interrupting signal does not end the
  // wait early.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      const int failure = errno;
      return std::unexpected(
          CommandError(fmt::format("Failed to run `git clone`: {}", quelmo::os_error_text(failure))));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const std::string how = WIFEXITED(status) ? fmt::format("exit status: {}", WEXITSTATUS(status))
                                            : fmt::format("signal: {}", WTERMSIG(status));
  return std::unexpected(CommandError(fmt::format("git clone exited with status {}", how)));
}

bool plain_http_to_remote_host(std::string_view address) {
  constexpr std::string_view kHttp = "http://";
  if (!address.starts_with(kHttp)) return false;
  std::string_view authority = address.substr(kHttp.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  // A bracketed IPv6 literal is taken between "[" and "]": "[::1]:8080" gives "::1", and without a
  // "]" everything after "[" is used.
  if (authority.starts_with('[')) {
    host = authority.substr(1, authority.find(']') == std::string_view::npos ? authority.size() - 1
                                                                             : authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  std::string lowered(host);
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered == "localhost") return false;
  ::in_addr v4{};
  if (::inet_pton(AF_INET, lowered.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) != 127;
  ::in6_addr v6{};
  if (::inet_pton(AF_INET6, lowered.c_str(), &v6) == 1) return !IN6_IS_ADDR_LOOPBACK(&v6);
  // Any other host name is not resolved and counts as remote.
  return true;
}

}  // namespace agent_cli::skills
