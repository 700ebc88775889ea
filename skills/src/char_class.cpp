/*
 * Answers both character-class questions with ICU property lookups on the code point cast to
 * UChar32.
 */
#include "char_class.hpp"

#include <unicode/uchar.h>

namespace agent_skills {

bool is_upper_case(char32_t code_point) noexcept { return u_isUUppercase(static_cast<UChar32>(code_point)) != 0; }

bool is_letter_or_digit(char32_t code_point) noexcept {
  const auto c = static_cast<UChar32>(code_point);
  if (u_isUAlphabetic(c) != 0) return true;
  // Nl and No count too, not only decimal digits.
  return (U_GET_GC_MASK(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

}  // namespace agent_skills
