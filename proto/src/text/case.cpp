#include "agent_proto/text/case.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>

#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

namespace agent_proto::text {

namespace {

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lower_case(std::string_view utf8) {
  // ASCII text, the usual case, needs no conversion through UTF-16. A text longer than ICU can
  // hold (2 GiB) never comes out of a bounded frame; should one come, only its ASCII letters change.
  constexpr auto kIcuMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (utf8.size() > kIcuMax || is_ascii(utf8)) return lower_ascii(utf8);
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace agent_proto::text
