#include "agent_proto/text/unicode_case.hpp"

#include <cstddef>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

namespace agent_proto::text {

namespace {

// ICU measures texts in 32-bit lengths: longer texts are mapped in pieces cut before a lead byte.
constexpr std::size_t kMaxPieceBytes = std::size_t{1} << 28;

void append_lower(std::string& out, std::string_view piece) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<std::int32_t>(piece.size())));
  unicode.toLower(icu::Locale::getRoot());
  unicode.toUTF8String(out);
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  while (text.size() > kMaxPieceBytes) {
    std::size_t cut = kMaxPieceBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = kMaxPieceBytes;
    append_lower(out, text.substr(0, cut));
    text.remove_prefix(cut);
  }
  append_lower(out, text);
  return out;
}

}  // namespace agent_proto::text
