/*
 * Renders metric family snapshots as Prometheus text exposition. encode_text first runs
 * check_family on every family, so a bad family returns an error and no partial text. It then
 * reserves an estimated size and writes a HELP line and a TYPE line for each family. Each series
 * goes through append_series, which picks on the value variant: one line for an integer or double
 * value, or a group of bucket, sum and count lines for a histogram. Label escaping and number
 * formatting are shared by all of these writers.
 */
#include "agent_runtime/observability/text_encoder.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>

namespace agent_runtime::observability {
namespace {

// Only ASCII letters and the underscore are accepted, so the result does not depend on the locale.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A metric name may start with a letter, underscore or colon and go on with digits as well; for
// example "http:requests_total" passes and "1x" fails.
bool is_metric_name(std::string_view name) {
  if (name.empty() || !(is_name_start(name[0]) || name[0] == ':')) return false;
  for (char c : name) {
    if (!(is_name_start(c) || is_digit(c) || c == ':')) return false;
  }
  return true;
}

// Label names allow no colon, and names starting with "__" are rejected.
bool is_label_name(std::string_view name) {
  if (name.empty() || !is_name_start(name[0]) || name.starts_with("__")) return false;
  for (char c : name) {
    if (!(is_name_start(c) || is_digit(c))) return false;
  }
  return true;
}

// Wraps the text in quotes without escaping it; the result is used only inside error texts.
std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  out.append(text);
  out.push_back('"');
  return out;
}

// Checks that `family` can be written; every failure text of the encoder is built here.
std::expected<void, EncodeError> check_family(const FamilySnapshot& family) {
  // The desc is dereferenced with no null check, so every family must carry one.
  const MetricDesc& desc = *family.desc;
  if (!is_metric_name(desc.name)) return std::unexpected(EncodeError{"invalid metric name " + in_quotes(desc.name)});
  const bool histogram = desc.kind == MetricKind::histogram;
  for (const std::string& label : desc.label_names) {
    // A histogram cannot declare "le" because append_histogram adds its own "le" label to every
    // bucket line.
    if (!is_label_name(label) || (histogram && label == "le")) {
      return std::unexpected(EncodeError{"invalid label name " + in_quotes(label) + " in " + in_quotes(desc.name)});
    }
  }
  const std::string series_of = "a series of " + in_quotes(desc.name);
  for (const SeriesSnapshot& series : family.series) {
    if (series.label_values.size() != desc.label_names.size()) {
      return std::unexpected(EncodeError{series_of + " has " + std::to_string(series.label_values.size()) +
                                         " label values for " + std::to_string(desc.label_names.size()) +
                                         " label names"});
    }
    const auto* buckets = std::get_if<HistogramValue>(&series.value);
    // The kind and the value must agree both ways: a histogram needs a HistogramValue, and every
    // other kind must hold something else.
    if (histogram != (buckets != nullptr)) {
      return std::unexpected(EncodeError{series_of + " does not hold a " + std::string(to_text(desc.kind)) + " value"});
    }
    // There is one cumulative count per bound plus one for the +Inf bucket; for example, bounds
    // {0.1, 1} need 3 counts.
    if (buckets != nullptr && buckets->cumulative_counts.size() != buckets->bounds.size() + 1) {
      return std::unexpected(EncodeError{series_of + " has " + std::to_string(buckets->cumulative_counts.size()) +
                                         " bucket counts for " + std::to_string(buckets->bounds.size()) + " bounds"});
    }
  }
  return {};
}

// Help texts escape the backslash and the line feed.
void append_help(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

// Label values escape the backslash, the double quote and the line feed; every other byte is
// written as it is.
void append_label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

// 24 characters hold any 64-bit integer with its sign, so to_chars cannot run out of room.
template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// Finite values use to_chars in its shortest round-trip form. NaN and the infinities use their
// exposition spellings.
void append_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
  } else {
    char buffer[32];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  }
}

// Writes `name` + `suffix`, the series' labels (then `le` when given) and the end of the line
// up to the value.
void append_sample_head(std::string& out, const MetricDesc& desc, std::string_view suffix,
                        const SeriesSnapshot& series, const double* le) {
  out.append(desc.name);
  out.append(suffix);
  // A series with no labels and no "le" is written as "name value", with no braces.
  if (desc.label_names.empty() && le == nullptr) {
    out.push_back(' ');
    return;
  }
  out.push_back('{');
  for (std::size_t i = 0; i < desc.label_names.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(desc.label_names[i]);
    out.append("=\"");
    append_label_value(out, series.label_values[i]);
    out.push_back('"');
  }
  if (le != nullptr) {
    // The comma goes before "le" only when labels come ahead of it.
    if (!desc.label_names.empty()) out.push_back(',');
    out.append("le=\"");
    append_double(out, *le);
    out.push_back('"');
  }
  out.append("} ");
}

void append_histogram(std::string& out, const MetricDesc& desc, const SeriesSnapshot& series,
                      const HistogramValue& value) {
  // Bucket lines follow the bounds in order. The last count covers +Inf and also serves as _count.
  // For example, bounds {1,5} and counts {2,4,7} give le="1" 2, le="5" 4, le="+Inf" 7 and _count
  // 7.
  for (std::size_t i = 0; i < value.bounds.size(); ++i) {
    append_sample_head(out, desc, "_bucket", series, &value.bounds[i]);
    append_integer(out, value.cumulative_counts[i]);
    out.push_back('\n');
  }
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const std::uint64_t count = value.cumulative_counts.back();
  append_sample_head(out, desc, "_bucket", series, &kInfinity);
  append_integer(out, count);
  out.push_back('\n');
  append_sample_head(out, desc, "_sum", series, nullptr);
  append_double(out, value.sum);
  out.push_back('\n');
  append_sample_head(out, desc, "_count", series, nullptr);
  append_integer(out, count);
  out.push_back('\n');
}

// Counter and gauge values produce a single line, written as a double or as an integer depending
// on the variant.
void append_series(std::string& out, const MetricDesc& desc, const SeriesSnapshot& series) {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, HistogramValue>) {
          append_histogram(out, desc, series, value);
        } else {
          append_sample_head(out, desc, "", series, nullptr);
          if constexpr (std::is_same_v<T, double>) {
            append_double(out, value);
          } else {
            append_integer(out, value);
          }
          out.push_back('\n');
        }
      },
      series.value);
}

// An upper estimate of the text's length, so that the output grows once rather than copying
// itself at every doubling.
std::size_t estimated_size(std::span<const FamilySnapshot> families) {
  // An underestimate only costs a reallocation, because the result is used only for reserve;
  // escaped help or label text can go past it.
  constexpr std::size_t kPerLine = 32;  // suffix, "le" label, punctuation and the value
  std::size_t total = 0;
  for (const FamilySnapshot& family : families) {
    const MetricDesc& desc = *family.desc;
    // This covers the name appearing in both the HELP and TYPE lines, the help text, and 32
    // characters of slack for keywords and the kind.
    total += 2 * desc.name.size() + desc.help.size() + 32;
    std::size_t lines_per_series = 1;
    // Only the first series is looked at, because check_family has already made every series of a
    // family agree with its kind. Bounds+3 counts each bound, +Inf, _sum and _count.
    if (const auto* first = family.series.empty() ? nullptr : std::get_if<HistogramValue>(&family.series[0].value)) {
      lines_per_series = first->bounds.size() + 3;
    }
    for (const SeriesSnapshot& series : family.series) {
      std::size_t line = desc.name.size() + kPerLine;
      for (std::size_t i = 0; i < series.label_values.size(); ++i) {
        // The 4 covers '=', the two quotes and the comma or brace.
        line += desc.label_names[i].size() + series.label_values[i].size() + 4;
      }
      total += line * lines_per_series;
    }
  }
  return total;
}

}  // namespace

std::expected<std::string, EncodeError> encode_text(std::span<const FamilySnapshot> families) {
  for (const FamilySnapshot& family : families) {
    // Every family is validated before anything is written.
    if (auto checked = check_family(family); !checked) return std::unexpected(std::move(checked).error());
  }
  std::string out;
  out.reserve(estimated_size(families));
  for (const FamilySnapshot& family : families) {
    const MetricDesc& desc = *family.desc;
    out.append("# HELP ");
    out.append(desc.name);
    out.push_back(' ');
    append_help(out, desc.help);
    out.append("\n# TYPE ");
    out.append(desc.name);
    out.push_back(' ');
    out.append(to_text(desc.kind));
    out.push_back('\n');
    for (const SeriesSnapshot& series : family.series) append_series(out, desc, series);
  }
  return out;
}

}  // namespace agent_runtime::observability
