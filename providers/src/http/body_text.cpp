/*
 * Turns response bytes into UTF-8 text: a byte-order mark decides the encoding first, then the
 * charset parameter of the content type, and ICU converters do any decoding other than valid UTF-8
 * taken as it stands. Each converter is opened per call and closed by `Converter` when it leaves
 * scope. A converter that cannot be opened, or a conversion that fails, gives back the input bytes
 * as they came rather than an error.
 */
#include "http/body_text.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <unicode/ucnv.h>

#include "agent_proto/text/utf8.hpp"

namespace agent_providers::http {

namespace {

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter open_converter(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name.c_str(), &status));
  // An unknown encoding name gives null, which callers take as the cue to fall back, not as an
  // error.
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

// Converts with ICU's default callback, which substitutes U+FFFD for undecodable input.
std::string convert_to_utf8(UConverter* from, std::string_view bytes) {
  Converter utf8 = open_converter("UTF-8");
  if (!utf8) return std::string(bytes);
  std::string out;
  // Three bytes per input byte is enough for most encodings; some (a window on the
  // supplementary planes) give four, so a full buffer is doubled and the text converted again.
  std::size_t capacity = bytes.size() * 3 + 16;
  while (true) {
    UErrorCode status = U_ZERO_ERROR;
    out.resize(capacity);
    char* target = out.data();
    const char* source = bytes.data();
    // Reset and flush are both true, so each attempt starts fresh and a sequence cut off at the
    // end of `bytes` is handled rather than held back; `target` stops where the output ends, which
    // sizes `out` below.
    ucnv_convertEx(utf8.get(), from, &target, out.data() + out.size(), &source, bytes.data() + bytes.size(), nullptr,
                   nullptr, nullptr, nullptr, true, true, &status);
    // For 10 input bytes the first attempt gets 46 bytes of room; on overflow it retries with 92,
    // and so on.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      capacity *= 2;
      continue;
    }
    if (U_FAILURE(status)) return std::string(bytes);
    out.resize(static_cast<std::size_t>(target - out.data()));
    return out;
  }
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Scans the parameters after each ';'. For `text/html; Charset="ISO-8859-1"` the name lowercases
// to "charset" and the quotes are stripped, giving ISO-8859-1. The first charset parameter wins,
// and a parameter without '=' is skipped.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    const std::size_t end = content_type.find(';', start + 1);
    const auto parameter = trim_spaces(
        content_type.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1));
    const auto equals = parameter.find('=');
    if (equals != std::string_view::npos) {
      std::string name(trim_spaces(parameter.substr(0, equals)));
      std::transform(name.begin(), name.end(), name.begin(), lower_ascii);
      if (name == "charset") {
        auto value = trim_spaces(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
      }
    }
    start = end;
  }
  return std::nullopt;
}

bool names_utf8(const std::string& encoding) {
  std::string lower(encoding);
  std::transform(lower.begin(), lower.end(), lower.begin(), lower_ascii);
  return lower == "utf-8" || lower == "utf8";
}

std::string decode_with(const std::string& encoding, std::string_view bytes) {
  // Both spellings of UTF-8 skip ICU's name lookup and only repair malformed sequences.
  if (names_utf8(encoding)) return to_valid_utf8(bytes);
  Converter converter = open_converter(encoding);
  if (!converter) return to_valid_utf8(bytes);
  return convert_to_utf8(converter.get(), bytes);
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  if (agent_proto::text::is_valid_utf8(bytes)) return std::string(bytes);
  Converter converter = open_converter("UTF-8");
  if (!converter) return std::string(bytes);
  return convert_to_utf8(converter.get(), bytes);
}

std::string decode_body_text(std::string bytes, std::string_view content_type) {
  const std::string_view view(bytes);
  // A byte-order mark beats any charset the header names and is dropped from the text.
  if (view.starts_with("\xEF\xBB\xBF")) return to_valid_utf8(view.substr(3));
  if (view.starts_with("\xFF\xFE")) return decode_with("UTF-16LE", view.substr(2));
  if (view.starts_with("\xFE\xFF")) return decode_with("UTF-16BE", view.substr(2));
  const auto charset = charset_of(content_type);
  // Valid UTF-8 read as UTF-8 is the text as it stands.
  if ((!charset || charset->empty() || names_utf8(*charset)) && agent_proto::text::is_valid_utf8(view)) return bytes;
  // With no charset named, invalid input is read as UTF-8 and repaired; a named UTF-8 charset
  // reaches the same repair through `decode_with`.
  if (!charset || charset->empty()) return to_valid_utf8(view);
  return decode_with(*charset, view);
}

}  // namespace agent_providers::http
