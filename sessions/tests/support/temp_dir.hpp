#pragma once

// Test helpers: a fresh directory removed with everything in it at the end of the test, files
// written and read whole, the names in a directory, and the warnings the code logs.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace agent_sessions::test_support {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelmo-sessions-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The names of the entries of `dir` (none when it does not exist).
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
  return names;
}

// The permission bits of `path`.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// `lines` as text, each "[level] text" and a line feed, with the levels "error", "warning",
// "info", "debug" and "trace".
inline std::string bracketed(const std::vector<agent_proto::test_support::LogCapture::Line>& lines) {
  std::string out;
  for (const auto& line : lines) {
    std::string_view level = "trace";
    switch (line.level) {
      case agent_log::Level::error: level = "error"; break;
      case agent_log::Level::warn: level = "warning"; break;
      case agent_log::Level::info: level = "info"; break;
      case agent_log::Level::debug: level = "debug"; break;
      case agent_log::Level::trace: break;
    }
    out.append("[").append(level).append("] ").append(line.text).append("\n");
  }
  return out;
}

// What the code logs while alive: the captured events, and their text as `bracketed` writes it.
class CapturedLog {
 public:
  std::vector<agent_proto::test_support::LogCapture::Line> lines() const { return capture_.lines(); }
  std::string text() const { return bracketed(capture_.lines()); }

 private:
  agent_proto::test_support::LogCapture capture_;
};

}  // namespace agent_sessions::test_support
