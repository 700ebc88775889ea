#pragma once

// Regular expressions of JSON Schema ("pattern", "patternProperties") are written in the
// ECMA-262 dialect; they run on RE2, which never backtracks and has a bounded memory budget.
// This file turns the ECMA-262 forms that RE2 spells differently into RE2's spelling and
// compiles the result. Forms RE2 cannot run at all (look-around, back-references) are refused.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace agent_proto::schema::detail {

// The most memory one compiled pattern may use (RE2's program and its matching caches). A
// pattern whose program does not fit is refused when the schema is compiled; the budget also
// bounds the time one pattern takes to compile.
inline constexpr std::int64_t kPatternMemoryBudget = std::int64_t{1} << 20;

// The most that the distinct patterns of one schema may cost together, in RE2's measure of a
// compiled pattern's cost (the instructions of its program, RE2::ProgramSize). Compiling takes
// time roughly in proportion to it, and a short pattern can cost much (a counted repetition of a large
// class: \p{L}{40} is about 48000), so this bounds the time one schema takes to compile,
// whatever number of patterns it holds.
inline constexpr int kSchemaPatternBudget = 65'536;

// The RE2 form of an ECMA-262 pattern: \uXXXX (surrogate pairs joined) and \u{...} become
// \x{...}; \p{...} accepts the long General_Category names and the Script= forms; \s and "."
// take ECMA-262's line terminators and white space; (?<name> becomes (?P<name>; the empty
// class [] and the full class [^] get explicit ranges; "[" inside a class is literal.
// Errors: a malformed escape, with the reason.
[[nodiscard]] std::expected<std::string, std::string> translate_ecma_pattern(std::string_view pattern);

// Translates and compiles `pattern` for unanchored searching within the memory budget.
// Errors: the translation error or RE2's reason for refusing the pattern.
[[nodiscard]] std::expected<std::unique_ptr<const RE2>, std::string> compile_ecma_pattern(std::string_view pattern);

// True when the pattern matches somewhere in `text`.
[[nodiscard]] bool pattern_finds(const RE2& pattern, std::string_view text);

}  // namespace agent_proto::schema::detail
