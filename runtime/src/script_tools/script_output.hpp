#pragma once

// What a script tool's run becomes: the value of its standard output, or the error of a run that
// did not succeed. Bytes from the script are taken as UTF-8 with invalid sequences replaced. A
// result is never built from output that was cut at the capture limit, and standard error quoted
// in a message is cut to kMaxQuotedStderrBytes, so that no answer grows past what a frame can
// carry. Pure.

#include <cstddef>
#include <string>
#include <string_view>

#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/json/json.hpp"

namespace agent_runtime::script_tools {

// The most bytes of a script's standard error quoted in an error message: 64 KiB.
inline constexpr std::size_t kMaxQuotedStderrBytes = std::size_t{64} * 1024;

// The result of a script that succeeded: its standard output decoded and trimmed of white space
// at both ends; null when that is empty, the parsed value when it is JSON, else the trimmed text
// as a JSON string.
[[nodiscard]] agent_proto::Json script_result(std::string_view stdout_bytes);

// `stderr_bytes` decoded, not trimmed, and cut to at most kMaxQuotedStderrBytes bytes where a
// character begins.
[[nodiscard]] std::string quoted_stderr(std::string_view stderr_bytes);

// TOOL_EXECUTION_ERROR "Script '{script}' exited with status {status}: {quoted standard error}",
// where `script` is the script's path as text. Not retryable, no details.
[[nodiscard]] agent_proto::FrameworkError exited_with_status(std::string_view script, std::string_view status,
                                                             std::string_view stderr_bytes);

// TOOL_EXECUTION_ERROR "Script '{script}' output exceeded 16777216 bytes": the run wrote more to
// a stream than is captured. Not retryable, no details.
[[nodiscard]] agent_proto::FrameworkError output_exceeded(std::string_view script);

}  // namespace agent_runtime::script_tools
