#pragma once

// The JSON layout of a log line: one object per event, on one line. Keys in this order:
// "timestamp" (UTC, RFC 3339 with milliseconds), "level" (upper case), "message" (left out for an
// event without a message, which carries fields only), the event's fields under their own names, "target", and for an event inside spans "span" (the innermost
// span: "name", then its fields) and "spans" (every enclosing span the same way, the outermost
// first). Every text is escaped as JSON; bytes that are not UTF-8 become U+FFFD. No colours,
// no thread, file or line keys.

#include <string>

#include "agent_log/subscriber.hpp"

namespace agent_cli::logging {

// Appends the line for `event`, ending in "\n", to `out`. Cannot fail.
void append_json_line(std::string& out, const agent_log::Event& event);

}  // namespace agent_cli::logging
