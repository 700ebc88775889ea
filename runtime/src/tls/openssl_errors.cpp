#include "tls/openssl_errors.hpp"

#include <array>

#include <openssl/err.h>

namespace agent_runtime::tls {

std::string take_openssl_errors() {
  std::string text;
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    if (!text.empty()) text += "; ";
    if (const char* reason = ERR_reason_error_string(code)) {
      text += reason;
    } else {
      // A code without a registered reason: the library's generic form, which carries its number.
      std::array<char, 256> generic{};
      ERR_error_string_n(code, generic.data(), generic.size());
      text += generic.data();
    }
  }
  if (text.empty()) text = "no reason given";
  return text;
}

}  // namespace agent_runtime::tls
