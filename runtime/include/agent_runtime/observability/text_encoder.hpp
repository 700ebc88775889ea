#pragma once

// The Prometheus text exposition format, version 0.0.4: families become "# HELP" and "# TYPE"
// lines followed by their samples; histogram series expand into cumulative "_bucket" samples
// with an "le" label up to "+Inf", then "_sum" and "_count". A family without series keeps its
// two header lines. The encoder writes what the snapshots hold; it does not gather, sort or
// check the output's UTF-8 (label values are written byte for byte).

#include <expected>
#include <span>
#include <string>

#include "agent_runtime/observability/metric_snapshot.hpp"

namespace agent_runtime::observability {

// Why a set of snapshots cannot be written in the format.
struct EncodeError {
  std::string message;
};

// The exposition text of `families`, in the given order, series in their given order.
// Help texts escape "\" and line feeds; label values escape "\", "\"" and line feeds. Integer
// values are written in decimal, floating-point values in their shortest round-trip form, with
// "+Inf", "-Inf" and "NaN" for the special values.
// Fails, writing nothing, when a family cannot be expressed in the format:
// - "invalid metric name \"<name>\"" (a name must match [a-zA-Z_:][a-zA-Z0-9_:]*);
// - "invalid label name \"<label>\" in \"<name>\"" (a label name must match
//   [a-zA-Z_][a-zA-Z0-9_]* and not start with "__"; a histogram may not use "le");
// - "a series of \"<name>\" has <n> label values for <m> label names";
// - "a series of \"<name>\" does not hold a <kind> value" (histogram families hold histogram
//   values; counters and gauges hold numbers);
// - "a series of \"<name>\" has <n> bucket counts for <m> bounds" (a histogram needs one count
//   per bound plus the "+Inf" count).
// Pure; thread-safe.
[[nodiscard]] std::expected<std::string, EncodeError> encode_text(std::span<const FamilySnapshot> families);

}  // namespace agent_runtime::observability
