// The reader of a secret line from a file descriptor: where the line ends, the longest line it
// takes, and its refusals with their texts.

#include "admin/secret_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent_cli::admin {
namespace {

// The reading end of a pipe that holds `input` and whose writing end is closed.
int pipe_holding(const std::string& input) {
  // On failure -1 is returned, the same descriptor the closed-descriptor case passes on purpose.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 18);
  // The enlarged pipe buffer lets all of the input be written before anything reads it. Nothing
  // reads until this function returns, so a large input could otherwise block here.
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::write(fds[1], input.data() + written, input.size() - written);
    // A zero or negative result ends the loop instead of retrying, and the EXPECT below then
    // records the shortfall.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  // The writing end is already closed, so the reader sees end of file right after the input, which
  // the cases without a line end depend on.
  EXPECT_EQ(written, input.size());
  return fds[0];
}

std::string text_of(const agent_crypto::secret::WipedBlock& block) {
  return std::string(reinterpret_cast<const char*>(block.bytes().data()), block.size());
}

// Only '\n' ends a line: a '\r' before it stays in the result, and nothing after the first '\n' is
// returned. A line of exactly kMaxSecretLineBytes bytes is accepted with or without a line end
// after it.
TEST(SecretLineTest, ReadsUpToTheFirstLineEnd) {
  struct Case {
    std::string name;
    std::string input;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"LineEnd", "sk\r\n", "sk\r"},
      {"NoLineEnd", "sk", "sk"},
      {"Empty", "", ""},
      {"OnlyALineEnd", "\n", ""},
      {"SecondLineDropped", "one\ntwo\n", "one"},
      {"Utf8", "cl\xc3\xa9\n", "cl\xc3\xa9"},
      {"LongestWithLineEnd", std::string(kMaxSecretLineBytes, 'k') + "\nmore", std::string(kMaxSecretLineBytes, 'k')},
      {"LongestAtTheEnd", std::string(kMaxSecretLineBytes, 'k'), std::string(kMaxSecretLineBytes, 'k')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = pipe_holding(c.input);
    auto line = read_secret_line(fd);
    ::close(fd);
    ASSERT_TRUE(line.has_value()) << line.error();
    EXPECT_EQ(text_of(*line), c.line);
  }
}

// One byte over the limit is refused whether or not a line end follows. Bytes that form no valid
// UTF-8, including a sequence cut short by the line end, are refused too. A failing read reports
// the system's message with its error code.
TEST(SecretLineTest, RefusesLongLinesTextThatIsNotUtf8AndFailedReads) {
  struct Case {
    std::string name;
    std::optional<std::string> input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"OneByteTooMany", std::string(kMaxSecretLineBytes + 1, 'k'), "input line is too long"},
      {"OneByteTooManyBeforeTheLineEnd", std::string(kMaxSecretLineBytes + 1, 'k') + "\n", "input line is too long"},
      {"NotUtf8", std::string("s\xff\n"), "input is not valid UTF-8"},
      {"CutSequence", std::string("s\xc3\n"), "input is not valid UTF-8"},
      {"ClosedDescriptor", std::nullopt, "Bad file descriptor (os error 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.input ? pipe_holding(*c.input) : -1;
    auto line = read_secret_line(fd);
    // Only a descriptor from pipe_holding is closed; -1 is skipped.
    if (fd >= 0) ::close(fd);
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error(), c.error);
  }
}

}  // namespace
}  // namespace agent_cli::admin
