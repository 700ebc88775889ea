#pragma once

// The human-readable layout of a log line: the timestamp (UTC, RFC 3339 with milliseconds), the
// level in upper case right-aligned in five columns, the enclosing spans from the outermost
// inward each as its name with its fields in braces ("run{dag_id=\"d1\"}:node:"), the target and
// a colon, the message (none for an event without a message), and the event's fields as
// name=value pairs, each part after one space. A text field is written in
// double quotes with JSON escapes; in the message, the target and the names the control
// characters (C1 and DEL too) are escaped, tab, line feed and carriage return with JSON's short
// forms and the rest as "\u001b", so an event stays one line and drives no terminal; bytes that are
// not UTF-8 become U+FFFD. With colours, the parts carry ANSI styles: a dim timestamp and target,
// a coloured level, bold span names and italic field names.

#include <string>

#include "agent_log/subscriber.hpp"

namespace agent_cli::logging {

// Appends the line for `event`, ending in "\n", to `out`, with ANSI colours when `colours`.
// Cannot fail.
void append_human_line(std::string& out, const agent_log::Event& event, bool colours);

}  // namespace agent_cli::logging
