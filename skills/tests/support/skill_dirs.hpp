#pragma once

// Test helpers: skill directories written into a temporary directory, and the lines the code
// logs. Built on the temporary directory and log capture of the sessions tests.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace agent_skills::test_support {

using agent_sessions::test_support::CapturedLog;
using agent_sessions::test_support::TempDir;
using agent_sessions::test_support::write_file;

// The text of a "SKILL.md" with the given name and description and body.
inline std::string skill_text(std::string_view name, std::string_view description, std::string_view body) {
  std::string text = "---\nname: ";
  text.append(name).append("\ndescription: ").append(description).append("\n---\n").append(body);
  return text;
}

// Writes `parent`/`dir`/SKILL.md with `content` and returns the skill directory.
inline std::filesystem::path write_skill_dir(const std::filesystem::path& parent, std::string_view dir,
                                             std::string_view content) {
  const std::filesystem::path path = parent / dir;
  std::filesystem::create_directories(path);
  write_file(path / "SKILL.md", content);
  return path;
}

// Writes a valid skill named `name` in a directory of the same name.
inline std::filesystem::path write_skill(const std::filesystem::path& parent, std::string_view name,
                                         std::string_view body = "Steps to follow.") {
  return write_skill_dir(parent, name, skill_text(name, "Use when working with " + std::string(name), body));
}

// Makes file permissions hold for the calling thread while alive, even when the tests run as
// root: the thread's effective capabilities lose the two that bypass permission checks
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) and get them back at the end.
class PermissionsHold {
 public:
  PermissionsHold() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  PermissionsHold(const PermissionsHold&) = delete;
  PermissionsHold& operator=(const PermissionsHold&) = delete;
  ~PermissionsHold() {
    if (active_) static_cast<void>(::syscall(SYS_capset, &header_, saved_));
  }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool active_ = false;
};

// The captured lines, one per element, without the trailing line feed.
inline std::vector<std::string> log_lines(const CapturedLog& log) {
  std::vector<std::string> lines;
  const std::string text = log.text();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace agent_skills::test_support
