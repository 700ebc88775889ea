/*
 * Turns a script's captured bytes into a JSON result or into error text. Both streams are first
 * decoded as lossy UTF-8. Standard output is trimmed and parsed as JSON, falling back to a JSON
 * string. Standard error is cut at a character start, and two builders wrap these into
 * ToolExecutionError values.
 */
#include "script_tools/script_output.hpp"

#include <utility>

#include "agent_proto/json/text_reader.hpp"
#include "agent_proto/text/utf8.hpp"
#include "agent_proto/text/white_space.hpp"
#include "agent_sandbox/spawn_request.hpp"

namespace agent_runtime::script_tools {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;

namespace {

// In UTF-8, every byte of a character after its first has its top two bits set to 10.
bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

Json script_result(std::string_view stdout_bytes) {
  const std::string text = agent_proto::text::to_utf8_lossy(stdout_bytes);
  const std::string_view trimmed = agent_proto::text::trim_white_space(text);
  if (trimmed.empty()) return Json();
  auto parsed = agent_proto::json::parse(trimmed);
  if (parsed) return std::move(*parsed);
  // Text that does not parse is kept as a string: "done" becomes the JSON string "done", while
  // "42" has already become the number 42.
  return Json(std::string(trimmed));
}

std::string quoted_stderr(std::string_view stderr_bytes) {
  std::string text = agent_proto::text::to_utf8_lossy(stderr_bytes);
  // Past this point text.size() exceeds the limit, so text[cut] is in range. If a 3-byte character
  // starts at byte 65535, text[65536] is a continuation byte, cut steps back to 65535, and the
  // whole character is dropped.
  if (text.size() <= kMaxQuotedStderrBytes) return text;
  // The text is well-formed, so stepping back over continuation bytes lands where a character
  // begins.
  std::size_t cut = kMaxQuotedStderrBytes;
  while (cut > 0 && is_continuation_byte(text[cut])) --cut;
  text.resize(cut);
  return text;
}

FrameworkError exited_with_status(std::string_view script, std::string_view status, std::string_view stderr_bytes) {
  std::string message = "Script '";
  // status is inserted exactly as given, so each caller chooses its form, such as "Some(2)" or
  // "2".
  message.append(script).append("' exited with status ").append(status).append(": ");
  message += quoted_stderr(stderr_bytes);
  return FrameworkError(FrameworkErrorCode::ToolExecutionError, std::move(message));
}

FrameworkError output_exceeded(std::string_view script) {
  return FrameworkError(FrameworkErrorCode::ToolExecutionError,
                        "Script '" + std::string(script) + "' output exceeded " +
                            std::to_string(agent_sandbox::kMaxCapturedBytes) + " bytes");
}

}  // namespace agent_runtime::script_tools
