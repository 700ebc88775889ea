/*
 * Copies a skill from a source path into place. A single regular file is copied alone after its
 * parent directories are made. A directory is first walked whole by check_tree, which refuses
 * links and special files, and only then recreated by copy_tree, so a refused entry stops the
 * install before anything is written. Each failure becomes a CommandError naming the path and the
 * system's text.
 */
#include <fmt/format.h>

#include "agent_cli/skill_commands.hpp"
#include "os_error_text.hpp"

namespace agent_cli {

namespace {

namespace fs = std::filesystem;

CommandError copy_failure(std::string_view what, const fs::path& path, const std::error_code& error) {
  return CommandError(fmt::format("{} {}: {}", what, path.string(), quelmo::os_error_text(error.value())));
}

// What a file of `type` is, for the refusal of anything but directories and regular files.
std::string_view refused_kind(fs::file_type type) {
  switch (type) {
    case fs::file_type::symlink:
      return "a symbolic link";
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::block:
    case fs::file_type::character:
      return "a device";
    default:
      return "not a regular file or directory";
  }
}

// Walks the tree below `directory` without following links and refuses the first entry that is
// neither a directory nor a regular file: a link could pull in files from outside the skill or
// loop, and opening a FIFO blocks for ever.
std::expected<void, CommandError> check_tree(const fs::path& directory) {
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) return std::unexpected(copy_failure("Failed to read directory", directory, error));
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    // symlink_status describes the link itself rather than its target, so a link to a directory is
    // refused here instead of being walked.
    const fs::file_status status = entries->symlink_status(error);
    if (error) return std::unexpected(copy_failure("Failed to read", entries->path(), error));
    if (fs::is_directory(status)) {
      auto checked = check_tree(entries->path());
      if (!checked) return checked;
    } else if (!fs::is_regular_file(status)) {
      return std::unexpected(
          CommandError(fmt::format("Cannot copy {}: {} (only directories and regular files are copied)",
                                   entries->path().string(), refused_kind(status.type()))));
    }
  }
  // Catches an error left by increment once the loop has stopped.
  if (error) return std::unexpected(copy_failure("Failed to read directory", directory, error));
  return {};
}

std::expected<void, CommandError> copy_one_file(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  // copy_options::none makes an existing destination file an error rather than overwriting it.
  fs::copy_file(source, destination, fs::copy_options::none, error);
  if (error) {
    return std::unexpected(CommandError(fmt::format("Failed to copy {} to {}: {}", source.string(),
                                                    destination.string(), quelmo::os_error_text(error.value()))));
  }
  return {};
}

// Copies a tree already checked by `check_tree`.
std::expected<void, CommandError> copy_tree(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  // create_directories also makes missing parents, and succeeds when the destination directory
  // already exists.
  fs::create_directories(destination, error);
  if (error) return std::unexpected(copy_failure("Failed to create directory", destination, error));
  fs::directory_iterator entries(source, error);
  if (error) return std::unexpected(copy_failure("Failed to read directory", source, error));
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path target = destination / entries->path().filename();
    // The tree was checked first, so an entry that is not a directory is a regular file and goes
    // to copy_one_file.
    const bool directory = entries->is_directory(error);
    if (error) return std::unexpected(copy_failure("Failed to read", entries->path(), error));
    auto copied = directory ? copy_tree(entries->path(), target) : copy_one_file(entries->path(), target);
    if (!copied) return copied;
  }
  if (error) return std::unexpected(copy_failure("Failed to read directory", source, error));
  return {};
}

}  // namespace

std::expected<void, CommandError> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  // An error from is_regular_file counts as "not a file", so a missing source goes on to
  // check_tree and fails there with "Failed to read directory".
  const bool file = fs::is_regular_file(source, error);
  if (file) {
    // A bare file name has no parent path, so no directory is created and the file lands in the
    // working directory.
    if (destination.has_parent_path()) {
      fs::create_directories(destination.parent_path(), error);
      if (error) return std::unexpected(copy_failure("Failed to create directory", destination.parent_path(), error));
    }
    return copy_one_file(source, destination);
  }
  auto checked = check_tree(source);
  if (!checked) return checked;
  return copy_tree(source, destination);
}

}  // namespace agent_cli
