#pragma once

// Character classes of Unicode code points that the skill rules use, from the tables of ICU:
// upper-case letters (validation of names) and letters or digits (keywords). Locale-free.

namespace agent_skills {

// True when `code_point` has the Unicode Uppercase property (A to Z, and every other upper-case
// letter such as É or Σ).
[[nodiscard]] bool is_upper_case(char32_t code_point) noexcept;

// True when `code_point` is alphabetic (the Unicode Alphabetic property) or numeric (general
// categories Nd, Nl and No).
[[nodiscard]] bool is_letter_or_digit(char32_t code_point) noexcept;

}  // namespace agent_skills
