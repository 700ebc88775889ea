#pragma once

// A reader of the PHC string format, the text in which password hashes are stored:
//
//   $<id>[$v=<version>][$<name>=<value>(,<name>=<value>)*][$<salt>[$<hash>]]
//
// It checks the shape only: which algorithms, versions and parameters a verifier accepts is the
// verifier's business. So a text that is no PHC string is told apart from a well-formed string
// naming, say, an unknown algorithm. Descriptions of faults are fixed texts; they quote nothing
// of the input.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent_auth::phc {

// One parsed string; every view points into the text given to `parse_phc_string`.
struct PhcString {
  // The algorithm identifier: 1 to 32 characters of "a"-"z", "0"-"9" and "-".
  std::string_view algorithm;
  // The decimal value of a "v=" field, when present.
  std::optional<std::uint32_t> version;
  // The parameters in the order written; names are unique.
  std::vector<std::pair<std::string_view, std::string_view>> parameters;
  // The salt as written (characters of "A"-"Z", "a"-"z", "0"-"9", "/", "+", ".", "-").
  std::optional<std::string_view> salt;
  // The hash output as written: canonical unpadded standard base64.
  std::optional<std::string_view> hash;
};

// Reads `text` as a PHC string. Errors (the description is the whole error):
// "missing leading '$'", "empty field", "invalid algorithm identifier", "invalid version",
// "invalid parameter name", "invalid parameter value", "duplicate parameter", "invalid salt",
// "invalid hash: {base64 fault}", "too many fields". Pure; thread-safe; `text` must outlive the
// result.
[[nodiscard]] std::expected<PhcString, std::string> parse_phc_string(std::string_view text);

}  // namespace agent_auth::phc
