// The binding language: a text parsed into an expression, shown in its display form and parsed
// again. The JSON form of every expression reads back to the same expression. The display form
// gives the same expression back for the kinds whose rendering is exact (input, literal and the
// index and count forms) and, for the other kinds, whenever it parses to the same kind at all
// (a rendering that another grammar form takes is allowed: names are inserted unescaped). A
// refusal names the BINDING_PARSE_ERROR code and has valid UTF-8 text when the input is UTF-8.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "agent_proto/binding/binding_expr.hpp"
#include "agent_proto/binding/display.hpp"
#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_proto/text/white_space.hpp"
#include "support/fuzz_input.hpp"

namespace {

using agent_proto::BindingExpr;
using quelmo_fuzz::check;
namespace encoding = agent_proto::encoding;

const std::set<std::string_view> kExactlyDisplayed = {"Input",    "Literal",      "EachIndex",   "EachCount",
                                                      "CollectCount", "LoopIndex", "LoopPrevious"};

// A field reference or an each whose names the display form keeps apart: a path, no "." in any
// name, no white space at the outer ends.
bool renders_exactly(const BindingExpr& expr) {
  const std::string* agent = nullptr;
  const agent_proto::binding_expr::Path* path = nullptr;
  if (const auto* ref = std::get_if<agent_proto::binding_expr::FieldRef>(&expr.as_variant())) {
    agent = &ref->agent;
    path = &ref->field_path;
  } else if (const auto* each = std::get_if<agent_proto::binding_expr::Each>(&expr.as_variant())) {
    agent = &each->agent;
    path = &each->field_path;
  } else {
    return false;
  }
  if (path->empty() || agent->find('.') != std::string::npos) return false;
  for (const auto& segment : *path) {
    if (segment.find('.') != std::string::npos) return false;
  }
  return agent_proto::text::trim_white_space(*agent) == *agent &&
         agent_proto::text::trim_white_space(path->back()) == path->back();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quelmo_fuzz::as_text(data, size);
  auto expr = BindingExpr::parse(text);
  if (!expr) {
    check(expr.error().code == agent_proto::FrameworkErrorCode::BindingParseError, "refusal is a parse error",
          expr.error().message);
    if (agent_proto::text::is_valid_utf8(text)) {
      check(agent_proto::text::is_valid_utf8(expr.error().message), "refusal text is valid UTF-8",
            expr.error().message);
    }
    return 0;
  }
  const agent_proto::Json value = encoding::to_json(*expr);
  auto from_value = encoding::from_json<BindingExpr>(value);
  check(from_value.has_value(), "the JSON form reads back", agent_proto::json::dump(value));
  check(encoding::to_json(*from_value) == value, "the JSON form reads back the same", agent_proto::json::dump(value));

  const std::string shown = agent_proto::binding::display(*expr);
  auto again = BindingExpr::parse(shown);
  const std::string_view kind = expr->variant_name();
  if (kExactlyDisplayed.contains(kind)) {
    check(again.has_value(), "the display form parses", shown);
    check(encoding::to_json(*again) == value, "the display form parses to the same expression", shown);
  } else if (renders_exactly(*expr) && again && again->variant_name() == kind) {
    check(encoding::to_json(*again) == value, "the display form parses to the same expression", shown);
  }
  return 0;
}
