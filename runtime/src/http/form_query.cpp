/*
 * Splits a form-encoded query into decoded name/value pairs, keeping their order and any repeated
 * names. Each part is percent-decoded with '+' read as a space. The result is made valid UTF-8 in
 * a lossy way, so no pair is ever refused.
 */
#include "agent_runtime/http/form_query.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "agent_proto/text/utf8.hpp"

namespace agent_runtime::http {

namespace {

std::string decode_form_part(std::string_view part) {
  std::string decoded;
  auto escaped = boost::urls::make_pct_string_view(part);
  if (escaped) {
    boost::urls::encoding_opts options;
    options.space_as_plus = true;
    decoded.reserve(escaped->decoded_size());
    for (const char c : boost::urls::decode_view(*escaped, options)) decoded.push_back(c);
  } else {
    // A malformed escape keeps the part as written, blanks for "+" still.
    decoded.assign(part);
    for (char& c : decoded) {
      if (c == '+') c = ' ';
    }
  }
  return agent_proto::text::to_utf8_lossy(decoded);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> read_form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces, as between the ampersands of "a=1&&b=2", are skipped. A piece without '=' gets
    // an empty value, so "flag" yields the pair ("flag", ""). Only the first '=' splits, so
    // "a=b=c" gives the value "b=c".
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    pairs.emplace_back(decode_form_part(name), decode_form_part(value));
  }
  return pairs;
}

}  // namespace agent_runtime::http
