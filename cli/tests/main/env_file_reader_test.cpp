/*
 * Tests an env-file reader by pulling definitions one at a time until it signals the end,
 * collecting each entry or parse error in order, and comparing that list with a table of expected
 * results per case. read_all drives the reader with a lookup built from a per-case environment
 * map. describe renders the actual results so a failed comparison shows them. expect_reads runs
 * every case under its own name. Two further tests cover the plain and masked messages of a parse
 * error, and read_env_entries, which folds the definitions into a map where later names win and
 * malformed definitions are dropped.
 */
#include "env_file_reader.hpp"

#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/parse.hpp"

namespace quelmo {
namespace {

using test_support::Environment;
using test_support::lookup;

// What the reader gives for one definition: an entry or an error.
using Result = std::variant<EnvEntry, EnvParseError>;

// Each call to next() gives an error, an empty success that marks the end, or an entry. An error
// is recorded and reading continues, because the reader resumes after a malformed definition. The
// loop returns only when it sees the empty success.
std::vector<Result> read_all(const std::string& text, const Environment& environment = {}) {
  EnvFileReader reader(text, lookup(environment));
  std::vector<Result> results;
  while (true) {
    auto next = reader.next();
    // A failed result carries the parse error. Appending it and going on is what lets the tests
    // check entries that follow a bad line.
    if (!next) {
      results.emplace_back(next.error());
      continue;
    }
    // A success holding no entry means the text is used up.
    if (!*next) return results;
    results.emplace_back(std::move(**next));
  }
}

Result entry(std::string name, std::string value) { return EnvEntry{std::move(name), std::move(value)}; }
// The index is the character position inside the error line where parsing stopped. For a
// multi-line value, that line spans every line the definition covered.
Result error(std::string line, std::size_t index) { return EnvParseError(std::move(line), index); }

// Streamed after a failed EXPECT_EQ, so the log shows what the reader actually produced. The
// brackets around each value make leading, trailing and empty values visible. Errors appear as
// their full, unmasked message.
std::string describe(const std::vector<Result>& results) {
  std::string text;
  for (const auto& result : results) {
    if (const auto* e = std::get_if<EnvEntry>(&result)) {
      text += "entry " + e->name + "=[" + e->value + "]\n";
    } else {
      text += std::get<EnvParseError>(result).message() + "\n";
    }
  }
  return text;
}

// One table row: the environment seen by the lookup during substitution, and the results expected
// in the order the reader yields them.
struct EnvFileCase {
  std::string name;
  std::string text;
  Environment environment;
  std::vector<Result> expected;
};

// Each case gets a fresh reader, so no definitions from one case can leak into another.
// SCOPED_TRACE tags every failure with the case name.
void expect_reads(const std::vector<EnvFileCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto results = read_all(c.text, c.environment);
    EXPECT_EQ(results, c.expected) << describe(results);
  }
}

// Blanks around the name and the equals sign are trimmed. A hash starts a comment only after a
// blank or a closing quote. An "export" prefix is skipped only when a blank follows it; otherwise
// the word is part of the name.
TEST(EnvFileReaderTest, ReadsDefinitionsCommentsAndExport) {
  expect_reads({
      {"Plain", "A=1\nB=two\n", {}, {entry("A", "1"), entry("B", "two")}},
      {"BlanksAroundNameAndEquals", "  A \t=  1  \n", {}, {entry("A", "1")}},
      {"NoFinalLineEnd", "A=1", {}, {entry("A", "1")}},
      {"NamesWithDigitsAndUnderscores", "_a1_B2=x\n", {}, {entry("_a1_B2", "x")}},
      {"EmptyValues", "A=\nB=''\nC=\"\"\nD= # nothing\n", {}, {entry("A", ""), entry("B", ""), entry("C", ""), entry("D", "")}},
      {"EmptyAndCommentLines", "\n# comment\n   # indented comment\n\t\nA=1\n", {}, {entry("A", "1")}},
      {"CommentAfterValues", "A=1 # one\nB='2'# two\nC=\"3\"\t# three\n", {}, {entry("A", "1"), entry("B", "2"), entry("C", "3")}},
      {"HashWithoutBlankBelongsToValue", "A=x#y\nB=#z\n", {}, {entry("A", "x#y"), entry("B", "#z")}},
      {"Export", "export A=1\nexport\t B=2\n", {}, {entry("A", "1"), entry("B", "2")}},
      {"ExportAsAName", "export=3\nexportX=4\n", {}, {entry("export", "3"), entry("exportX", "4")}},
  });
}

// Single quotes keep every character literally. Double-quoted and unquoted values accept the
// escapes n, t, r, backslash, both quotes and dollar. A dollar that is not followed by a name
// start stays as it is.
TEST(EnvFileReaderTest, QuotesAndEscapes) {
  expect_reads({
      {"SingleQuotesAreLiteral", R"(A='$HOME \n \\ "x" #y')", {{"HOME", "/root"}}, {entry("A", R"($HOME \n \\ "x" #y)")}},
      {"DoubleQuoteEscapes", R"(A="a\nb\tc\rd\\e\"f\'g\$h")", {}, {entry("A", "a\nb\tc\rd\\e\"f'g$h")}},
      {"UnquotedEscapes", R"(A=a\$b\\c\"d\'e\n)", {}, {entry("A", "a$b\\c\"d'e\n")}},
      {"BlanksInsideDoubleQuotes", "A=\" x  y \"\n", {}, {entry("A", " x  y ")}},
      {"Utf8Values", "A=caf\xC3\xA9\nB='\xE2\x82\xAC'\n", {}, {entry("A", "caf\xC3\xA9"), entry("B", "\xE2\x82\xAC")}},
      {"LoneDollarStaysAsItIs", "A=5$\nB=\"$ x\"\nC=$1\n", {}, {entry("A", "5$"), entry("B", "$ x"), entry("C", "$1")}},
  });
}

// A name found in the environment wins over an earlier line, even when its value is empty. A value
// that is not UTF-8 counts as unset, so the earlier line is used instead. Names defined only on
// later lines, and unknown names, expand to nothing. In "$X-$X.$X/" each name stops at the first
// character that is not allowed in a name.
TEST(EnvFileReaderTest, SubstitutesFromTheEnvironmentThenEarlierLines) {
  expect_reads({
      {"EnvironmentBeforeEarlierLine",
       "X=file\nY=$X\nZ=\"${X}-x\"\n",
       {{"X", "shell"}},
       {entry("X", "file"), entry("Y", "shell"), entry("Z", "shell-x")}},
      {"EarlierLineWhenNotInEnvironment", "X=file\nY=${X}y\n", {}, {entry("X", "file"), entry("Y", "filey")}},
      {"LaterLineNotSeen", "Y=[$X]\nX=late\n", {}, {entry("Y", "[]"), entry("X", "late")}},
      {"LatestEarlierDefinition", "X=1\nX=2\nY=$X\n", {}, {entry("X", "1"), entry("X", "2"), entry("Y", "2")}},
      {"UnknownIsEmpty", "Y=a${NOPE}b$NOPE\n", {}, {entry("Y", "ab")}},
      {"EmptyEnvironmentValueCounts", "X=file\nY=[$X]\n", {{"X", ""}}, {entry("X", "file"), entry("Y", "[]")}},
      {"NonUtf8EnvironmentValueCountsAsUnset", "X=file\nY=$X\n", {{"X", "\xff"}}, {entry("X", "file"), entry("Y", "file")}},
      {"NameEndsAtOtherCharacters", "X=v\nY=$X-$X.$X/\n", {}, {entry("X", "v"), entry("Y", "v-v.v/")}},
      {"NoneInSingleQuotes", "X=v\nY='$X ${X}'\n", {}, {entry("X", "v"), entry("Y", "$X ${X}")}},
      {"EscapedDollar", "X=v\nY=\\$X\nZ=\"\\${X}\"\n", {}, {entry("X", "v"), entry("Y", "$X"), entry("Z", "${X}")}},
  });
}

// The byte order mark is skipped only at the very start of the text; anywhere else it makes that
// line malformed at index 0. A CR LF inside a quoted value becomes a single line feed.
TEST(EnvFileReaderTest, ByteOrderMarkLineEndsAndMultiLineValues) {
  expect_reads({
      {"LeadingByteOrderMarkSkipped", "\xEF\xBB\xBF" "A=1\n", {}, {entry("A", "1")}},
      {"ByteOrderMarkElsewhereIsAnError", "A=1\n\xEF\xBB\xBF" "B=2\n", {}, {entry("A", "1"), error("\xEF\xBB\xBF" "B=2", 0)}},
      {"CrLf", "A=1\r\nB='2'\r\nC=\"3\" # c\r\n", {}, {entry("A", "1"), entry("B", "2"), entry("C", "3")}},
      {"MultiLineQuoted",
       "A=\"one\ntwo\"\nB='x\n  y'\nC=3\n",
       {},
       {entry("A", "one\ntwo"), entry("B", "x\n  y"), entry("C", "3")}},
      {"MultiLineWithCrLf", "A=\"one\r\ntwo\"\r\nB='x\r\ny'\r\n", {}, {entry("A", "one\ntwo"), entry("B", "x\ny")}},
      {"EscapedLineEndInDoubleQuotes", "A=\"a\\nb\"\n", {}, {entry("A", "a\nb")}},
  });
}

// The index counts characters, not bytes. In "A=é€ x", A, =, é and € take indexes 0 to 3 and the
// blank takes 4, so the stray word is reported at 5. After an error, reading goes on with the next
// definition.
TEST(EnvFileReaderTest, MalformedLinesGiveTheLineAndIndexAndReadingGoesOn) {
  expect_reads({
      {"NoEquals", "A\nB=1\n", {}, {error("A", 1), entry("B", "1")}},
      {"NoEqualsOnCrLfLine", "A\r\nB=1\r\n", {}, {error("A", 1), entry("B", "1")}},
      {"BlankInName", "A=1\nBAD LINE=x\nC=3\n", {}, {entry("A", "1"), error("BAD LINE=x", 4), entry("C", "3")}},
      {"MissingName", "=1\n", {}, {error("=1", 0)}},
      {"NameStartsWithDigit", "1A=2\n", {}, {error("1A=2", 0)}},
      {"DashInName", "A-B=1\n", {}, {error("A-B=1", 1)}},
      {"ExportWithoutDefinition", "export A\n", {}, {error("export A", 8)}},
      {"SecondWordAfterUnquotedValue", "A=sk live\n", {}, {error("A=sk live", 5)}},
      {"TextAfterClosingQuote", "A=\"x\" y\n", {}, {error("A=\"x\" y", 6)}},
      {"QuoteInsideUnquotedValue", "A=it's\n", {}, {error("A=it's", 4)}},
      {"UnknownEscapeInDoubleQuotes", "A=\"a\\qb\"\n", {}, {error("A=\"a\\qb\"", 4)}},
      {"UnknownEscapeUnquoted", "A=a\\ b\n", {}, {error("A=a\\ b", 3)}},
      {"BackslashAtEndOfText", "A=a\\", {}, {error("A=a\\", 3)}},
      {"OpenBraceWithoutName", "A=${}\n", {}, {error("A=${}", 2)}},
      {"OpenBraceWithoutClose", "A=x${B\nC=1\n", {}, {error("A=x${B", 3), entry("C", "1")}},
      {"BadCharacterInBraces", "A=${B-C}\n", {}, {error("A=${B-C}", 2)}},
      {"NulCharacter", std::string("A=a\0b\nB=1\n", 10), {}, {error(std::string("A=a\0b", 5), 3), entry("B", "1")}},
      {"NotUtf8", "A=\xC3\xA9\xff\n", {}, {error("A=\xC3\xA9\xff", 3)}},
      {"IndexCountsCharacters", "A=\xC3\xA9\xE2\x82\xAC x\n", {}, {error("A=\xC3\xA9\xE2\x82\xAC x", 5)}},
      // A quote left open takes the rest of the text; the error stands at its end.
      {"UnterminatedDoubleQuote", "A=\"abc\nB=1\n", {}, {error("A=\"abc\nB=1", 10)}},
      {"UnterminatedSingleQuote", "X=1\nA='abc", {}, {entry("X", "1"), error("A='abc", 6)}},
      // The error line runs from the definition's first line to the line where it failed.
      {"FailureOnALaterLineOfAQuotedValue", "A=\"one\ntwo\\q\"\nB=2\n", {}, {error("A=\"one\ntwo\\q\"", 10), entry("B", "2")}},
  });
}

// The masked message replaces everything after the first equals sign with three asterisks. When
// the line has no equals sign, the whole line is replaced. The index is kept unchanged, even where
// it now points past the shown text.
TEST(EnvParseErrorTest, MessageAndMaskedMessage) {
  struct MessageCase {
    std::string name;
    EnvParseError error;
    std::string message;
    std::string masked;
  };
  const std::vector<MessageCase> cases = {
      {"ValueMasked", EnvParseError("BAD LINE=sk-123", 4), "Error parsing line: 'BAD LINE=sk-123', error at line index: 4",
       "Error parsing line: 'BAD LINE=***', error at line index: 4"},
      {"EverythingAfterTheFirstEquals", EnvParseError("export A=b=c d", 13),
       "Error parsing line: 'export A=b=c d', error at line index: 13",
       "Error parsing line: 'export A=***', error at line index: 13"},
      {"EmptyValueMasked", EnvParseError("A =", 3), "Error parsing line: 'A =', error at line index: 3",
       "Error parsing line: 'A =***', error at line index: 3"},
      {"NoEqualsNothingShown", EnvParseError("MIIEvQIBADANBgkqhkiG9w0B", 0),
       "Error parsing line: 'MIIEvQIBADANBgkqhkiG9w0B', error at line index: 0",
       "Error parsing line: '***', error at line index: 0"},
      {"MultiLineMaskedAfterTheFirstEquals", EnvParseError("KEY=\"one\ntwo", 13),
       "Error parsing line: 'KEY=\"one\ntwo', error at line index: 13", "Error parsing line: 'KEY=***', error at line index: 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.masked_message(), c.masked);
  }
}

// Traced: the byte order mark is skipped; "BAD LINE" is malformed and dropped; A=2 replaces A=1;
// $A expands to the latest A, which is 2; the open quote runs to the end of the text and is
// dropped. That leaves only A and B, both 2.
TEST(ReadEnvEntriesTest, LaterDefinitionsReplaceEarlierOnesAndMalformedOnesAreSkipped) {
  const auto entries = read_env_entries("\xEF\xBB\xBF" "A=1\nBAD LINE\nA=2\nB=$A\nC=\"open\n", lookup({}));
  const std::map<std::string, std::string> expected = {{"A", "2"}, {"B", "2"}};
  EXPECT_EQ(entries, expected);
}

}  // namespace
}  // namespace quelmo
