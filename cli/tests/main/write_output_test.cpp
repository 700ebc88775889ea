#include "write_output.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quelmo {
namespace {

// A stream opened for one case and closed at its end.
class Stream {
 public:
  Stream(const char* path, const char* mode) : file_(std::fopen(path, mode)) {}
  ~Stream() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  [[nodiscard]] std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

TEST(WriteOutputTest, TheTextArrivesWholeAndFlushed) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string text(100000, 'x');
  ASSERT_TRUE(write_output(file, "head ").has_value());
  ASSERT_TRUE(write_output(file, text).has_value());
  // Read past the stream's buffer: the bytes are in the file already.
  std::string read(text.size() + 5, '\0');
  EXPECT_EQ(::pread(::fileno(file), read.data(), read.size(), 0), static_cast<ssize_t>(read.size()));
  EXPECT_EQ(read, "head " + text);
  std::fclose(file);
}

TEST(WriteOutputTest, AStreamThatDoesNotTakeTheTextIsTheCommandsErrorWithTheReason) {
  const std::string kDiskFull = "Failed to write output: No space left on device (os error 28)";
  struct Case {
    std::string name;
    const char* path;
    const char* mode;
    // Written to the stream before, without a check.
    std::string left_in_the_buffer;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The buffer takes it all; the flush fails.
      {"ShortTextOnAFullDisk", "/dev/full", "w", "", "quelmo 0.1.6\n", kDiskFull},
      // The buffer overflows; the write itself reports fewer bytes.
      {"LongTextOnAFullDisk", "/dev/full", "w", "", std::string(1 << 20, 'x'), kDiskFull},
      {"NothingNewButABufferThatCannotBeFlushed", "/dev/full", "w", "left", "", kDiskFull},
      {"AStreamOpenOnlyForReading", "/dev/null", "r", "", "x",
       "Failed to write output: Bad file descriptor (os error 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Stream stream(c.path, c.mode);
    ASSERT_NE(stream.get(), nullptr);
    std::fputs(c.left_in_the_buffer.c_str(), stream.get());
    const auto written = write_output(stream.get(), c.text);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), agent_cli::CommandError(c.error));
  }
}

}  // namespace
}  // namespace quelmo
