#pragma once

// Test helpers for the skill commands: skill directories written from a few fields, the listing
// of a directory, and a stand-in `git` that records how it was started.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace quelmo::test_support {

struct SkillSpec {
  std::string name = "pdf-tools";
  std::string description = "Use when working with PDF documents";
  // The front matter's `capabilities:` block; none when empty.
  std::string capabilities = "capabilities:\n  fs_read: [/data]\n";
  std::string body = "Read the file.\nWrite the summary.\n";
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `directory`/SKILL.md from `spec`.
inline void write_skill(const std::filesystem::path& directory, const SkillSpec& spec) {
  write_file(directory / "SKILL.md", "---\nname: " + spec.name + "\ndescription: " + spec.description + "\n" +
                                         spec.capabilities + "---\n" + spec.body);
}

// The names directly inside `directory`; empty when it does not exist.
inline std::set<std::string> entries_of(const std::filesystem::path& directory) {
  std::set<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// A stand-in `git` in `bin`: it writes its arguments (one a line) to `record`/args, its
// environment to `record`/env and the permission bits of its last argument's parent (octal) to
// `record`/parent_mode; then it exits with `status` when that is not 0, or copies the tree
// `fixture` to the directory its last argument names.
inline void write_stand_in_git(const std::filesystem::path& bin, const std::filesystem::path& record,
                               const std::filesystem::path& fixture, int status) {
  std::filesystem::create_directories(record);
  const std::string r = record.string();
  write_file(bin / "git", "#!/bin/sh\n"
                          "printf '%s\\n' \"$@\" > '" + r + "/args'\n"
                          "env > '" + r + "/env'\n"
                          "for last in \"$@\"; do :; done\n"
                          "stat -c %a \"$(dirname \"$last\")\" > '" + r + "/parent_mode'\n"
                          "[ " + std::to_string(status) + " -eq 0 ] || exit " + std::to_string(status) + "\n"
                          "cp -R '" + fixture.string() + "' \"$last\"\n");
  ::chmod((bin / "git").c_str(), 0755);
}

}  // namespace quelmo::test_support
