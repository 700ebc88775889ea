/*
 * Tests OutputLines, which turns a child's output, fed in reads of any size, into lines: feed
 * returns the lines each read completes, and finish returns whatever is left unfinished at the
 * end. A line ends at a line feed, and one carriage return directly before the feed is dropped
 * with it; all other bytes are kept as they come. A line longer than kMaxLogLineBytes comes out in
 * pieces of at most that size, and a piece is not cut inside a multibyte sequence that has its
 * start byte. Each case is checked across many read boundaries, since the lines must not depend on
 * them.
 */
#include "process/output_lines.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace agent_runtime::process {
namespace {

using Lines = std::vector<std::string>;

constexpr std::size_t kPiece = kMaxLogLineBytes;

// Every line of `input` fed in the given chunks, then the end of the stream.
Lines split(std::string_view input, const std::vector<std::size_t>& cuts) {
  OutputLines lines;
  Lines out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // cut - from is the chunk length. Cuts must not exceed the input size, or substr throws.
    for (auto& line : lines.feed(input.substr(from, cut - from))) out.push_back(std::move(line));
    from = cut;
  }
  for (auto& line : lines.feed(input.substr(from))) out.push_back(std::move(line));
  // finish gives the unfinished last line, if there is one; the "Empty" case expects nothing from
  // it.
  if (auto last = lines.finish()) out.push_back(std::move(*last));
  return out;
}

std::string xs(std::size_t n) { return std::string(n, 'x'); }

// The lines with every run of a repeated byte written as the byte and its count ("x*65536"), so
// that a failure shows the shape of long lines rather than their bytes.
std::vector<std::string> shapes(const Lines& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    std::string shape;
    for (std::size_t i = 0; i < line.size();) {
      std::size_t run = 1;
      while (i + run < line.size() && line[i + run] == line[i]) ++run;
      // Runs longer than three bytes are compressed: "xxxx" becomes "x*4", while "xxx" stays as it
      // is.
      shape += run > 3 ? std::string(1, line[i]) + "*" + std::to_string(run) : line.substr(i, run);
      i += run;
    }
    out.push_back(shape);
  }
  return out;
}

struct Case {
  std::string_view name;
  std::string input;
  Lines lines;
};

TEST(OutputLinesTest, ShortInputGivesTheSameLinesWhereverTheReadsEnd) {
  const std::vector<Case> cases = {
      {"Empty", "", {}},
      {"TwoLines", "one\ntwo\n", {"one", "two"}},
      {"CarriageReturnBeforeTheFeedGoes", "crlf\r\nnext\n", {"crlf", "next"}},
      {"OnlyOneCarriageReturnGoes", "two\r\r\n", {"two\r"}},
      {"CarriageReturnInsideStays", "mid\rline\n", {"mid\rline"}},
      {"EmptyLines", "\n\r\n\n", {"", "", ""}},
      {"UnfinishedLastLineIsKept", "done\npartial", {"done", "partial"}},
      {"UnfinishedCarriageReturnIsKept", "last\r", {"last\r"}},
      {"BytesAreKeptAsTheyCome", "\xff\xfe\n\xc3\n", {"\xff\xfe", "\xc3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split(c.input, {}), c.lines);
    // Every single cut and every ordered pair of cuts, including empty chunks at either end, must
    // give the same lines.
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(split(c.input, {cut}), c.lines);
      for (std::size_t second = cut; second <= c.input.size(); ++second) {
        EXPECT_EQ(split(c.input, {cut, second}), c.lines);
      }
    }
  }
}

TEST(OutputLinesTest, LongLinesComeInPiecesWhereverTheReadsEnd) {
  const std::string e_acute = "\xc3\xa9";
  const std::string euro = "\xe2\x82\xac";
  // In NoCutInsideATwoByteSequence the limit would fall between the two bytes of e_acute, so the
  // first piece stops one byte short, at kPiece - 1, and the sequence starts the next piece. Eight
  // continuation bytes with no start byte leave no place to back off to, so that cut stays at
  // kPiece.
  const std::vector<Case> cases = {
      {"ExactlyOnePiece", xs(kPiece) + "\n", {xs(kPiece)}},
      {"OneByteOver", xs(kPiece + 1) + "\n", {xs(kPiece), "x"}},
      {"CarriageReturnAfterAFullPiece", xs(kPiece) + "\r\n", {xs(kPiece)}},
      {"CarriageReturnInsideAfterAFullPiece", xs(kPiece) + "\ry\n", {xs(kPiece), "\ry"}},
      {"TwoPiecesAndARestUnfinished", xs(2 * kPiece + 10), {xs(kPiece), xs(kPiece), xs(10)}},
      {"NoCutInsideATwoByteSequence", xs(kPiece - 1) + e_acute + "\n", {xs(kPiece - 1), e_acute}},
      {"NoCutInsideAThreeByteSequence", xs(kPiece - 2) + euro + "y\n", {xs(kPiece - 2), euro + "y"}},
      {"ContinuationBytesWithoutAStartAreCutAtTheLimit",
       xs(kPiece - 4) + std::string(8, '\x80') + "\n",
       {xs(kPiece - 4) + std::string(4, '\x80'), std::string(4, '\x80')}},
      {"LineAfterALongOne", xs(kPiece + 3) + "\nshort\n", {xs(kPiece), "xxx", "short"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shapes(split(c.input, {})), shapes(c.lines));
    // Reads of the forwarding buffer's size, and ends around every place a piece is cut.
    std::vector<std::size_t> reads;
    for (std::size_t at = 8192; at < c.input.size(); at += 8192) reads.push_back(at);
    EXPECT_EQ(shapes(split(c.input, reads)), shapes(c.lines));
    for (std::size_t boundary : {kPiece, 2 * kPiece}) {
      // The window stops at the input's end, so rows shorter than 2 * kPiece skip the second
      // boundary. The pair of cuts at - 1 and at adds a one-byte read just before each cut.
      for (std::size_t at = boundary - 4; at <= boundary + 4 && at <= c.input.size(); ++at) {
        SCOPED_TRACE(at);
        EXPECT_EQ(shapes(split(c.input, {at})), shapes(c.lines));
        EXPECT_EQ(shapes(split(c.input, {at - 1, at})), shapes(c.lines));
      }
    }
  }
}

TEST(OutputLinesTest, HoldsBackAtMostOnePiece) {
  OutputLines lines;
  std::size_t given = 0;
  // 100 reads of 8192 bytes, 819200 in all, with no line feed; given counts the pieces handed out.
  for (int read = 0; read < 100; ++read) given += lines.feed(xs(8192)).size();
  // 819200 bytes without a line feed: all but the last unfinished piece has been given.
  EXPECT_EQ(given, 819200 / kPiece);
  const auto rest = lines.finish();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->size(), 819200 % kPiece);
}

}  // namespace
}  // namespace agent_runtime::process
