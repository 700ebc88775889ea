#pragma once

// Fetching a skill with git: a private directory for the clone, the clone itself, and the checks
// on the repository address.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent_cli/command_error.hpp"

namespace agent_cli::skills {

// A directory of the system's temporary directory made with mkdtemp (mode 0700, name
// "quelmo-skill-clone-" and six random characters), so no other user can plant or read the clone;
// removed with everything below it when the value goes.
class CloneDirectory {
 public:
  // Error: "Failed to create a temporary clone directory in {dir}: {system text}".
  [[nodiscard]] static std::expected<CloneDirectory, CommandError> create();

  CloneDirectory(CloneDirectory&& other) noexcept;
  CloneDirectory& operator=(CloneDirectory&&) = delete;
  CloneDirectory(const CloneDirectory&) = delete;
  CloneDirectory& operator=(const CloneDirectory&) = delete;
  ~CloneDirectory();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit CloneDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Runs "git clone --depth 1 {address} {directory}" without a shell, with the `git` that PATH
// names, standard input, output and error inherited and the operator's secrets
// (QUELMO_MASTER_KEY, QUELMO_ADMIN_API_KEY, QUELMO_DATABASE_URL) left out of its environment, and
// waits for it. Errors: "Failed to run `git clone`: {system text}" when it cannot be started,
// "git clone exited with status exit status: {code}" or "... status signal: {n}" when it fails.
[[nodiscard]] std::expected<void, CommandError> git_clone(const std::string& address,
                                                          const std::filesystem::path& directory);

// Whether `address` is a plain "http://" address whose host is not a loopback one ("localhost",
// 127.0.0.0/8, "::1").
[[nodiscard]] bool plain_http_to_remote_host(std::string_view address);

}  // namespace agent_cli::skills
