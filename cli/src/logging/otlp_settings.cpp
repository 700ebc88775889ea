/*
 * Reads the trace exporter settings from OpenTelemetry environment variables, falling back to a
 * configured endpoint. read_otlp_settings chooses the endpoint and parses it as an absolute URI,
 * which gives the host:port authority and whether to use TLS. It then reads headers, compression,
 * timeout, batch limits and resource attributes. A trace-specific variable wins over the general
 * one, and a variable set to an empty string counts as unset. Malformed numbers and unsendable
 * headers are ignored so the defaults stay; only a bad endpoint fails, and its message shows the
 * endpoint with user info removed.
 */
#include "agent_cli/logging/otlp_settings.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include "agent_proto/text/case.hpp"
#include "agent_proto/text/white_space.hpp"
#include "comma_list.hpp"

namespace agent_cli::logging {

namespace {

// Delays and time-outs from the environment lie in 1 ms to one day: zero would make the sending
// task spin or every send time out at once.
constexpr std::uint64_t kMaxMilliseconds = 24ULL * 60 * 60 * 1000;

std::chrono::milliseconds clamped_ms(std::uint64_t ms) {
  // Clamping happens before the cast, so any uint64 fits: 0 becomes 1 ms, and 100000000 becomes
  // 86400000 ms (one day).
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(ms, 1, kMaxMilliseconds)));
}

// The value of the first of `names` that is set and not empty.
std::optional<std::string> first_set(const quelmo::EnvironmentLookup& environment,
                                     std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = environment(name);
    // An empty value is skipped, so a variable set to "" falls through to the next name.
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::uint64_t number = 0;
  const auto* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, number);
  // The whole text must be digits. "10ms", " 10" and "-5" are all refused, as is any value past
  // the uint64 range, and the caller then keeps its default.
  if (error != std::errc() || stop != end) return std::nullopt;
  return number;
}

std::string percent_decoded(std::string_view text) {
  const auto encoded = boost::urls::make_pct_string_view(text);
  // Text that is not valid percent-encoding, such as a lone "%", is kept exactly as written rather
  // than refused.
  if (!encoded) return std::string(text);
  std::string out;
  // Iterating the view yields the decoded characters, so "a%20b" becomes "a b".
  for (const char c : **encoded) out.push_back(c);
  return out;
}

// "name=value" pairs separated by commas; a pair without a name is skipped.
std::vector<std::pair<std::string, std::string>> read_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for_each_listed(text, [&](std::string_view piece) {
    const auto equals = piece.find('=');
    // A piece with no "=" is dropped whole, whatever it holds.
    if (equals == std::string_view::npos) return;
    const auto name = agent_proto::text::trim_white_space(piece.substr(0, equals));
    if (name.empty()) return;
    // Trimming runs before decoding, so an encoded space survives: a value of "%20x" keeps its
    // leading space.
    pairs.emplace_back(percent_decoded(name), percent_decoded(agent_proto::text::trim_white_space(piece.substr(equals + 1))));
  });
  return pairs;
}

// Whether gRPC accepts the pair as call metadata: a name of 0-9, a-z, "_", "." and "-" that is
// not one of gRPC's own ("grpc-..."), and a value of printable ASCII. gRPC stops the process on
// metadata it refuses, so such a pair is never sent.
bool is_sendable_metadata(std::string_view name, std::string_view value) {
  // Upper-case letters fail this check, so the caller lowers names before testing them.
  const bool name_ok = !name.empty() && !name.starts_with("grpc-") && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == '-';
  });
  // A tab or any non-ASCII byte in the value drops the whole pair.
  return name_ok && std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

BatchSettings read_batch(const quelmo::EnvironmentLookup& environment) {
  BatchSettings batch;
  if (const auto delay = read_number(first_set(environment, {"OTEL_BSP_SCHEDULE_DELAY"}))) {
    batch.schedule_delay = clamped_ms(*delay);
  }
  if (const auto size = read_number(first_set(environment, {"OTEL_BSP_MAX_QUEUE_SIZE"}))) {
    // The queue size is taken as read, zero included; the clamp below copes with zero.
    batch.max_queue_size = static_cast<std::size_t>(*size);
  }
  if (const auto size = read_number(first_set(environment, {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE"}))) {
    batch.max_export_batch_size = static_cast<std::size_t>(*size);
  }
  // The batch size is forced into the range 1 to the queue size, with the queue size counted as at
  // least 1. A queue of 100 with a batch of 512 gives 100; a queue of 0 with a batch of 0 gives 1.
  batch.max_export_batch_size = std::clamp<std::size_t>(batch.max_export_batch_size, 1,
                                                        std::max<std::size_t>(batch.max_queue_size, 1));
  return batch;
}

std::vector<ResourceAttribute> read_resource(const quelmo::EnvironmentLookup& environment) {
  std::vector<ResourceAttribute> resource;
  std::optional<std::string> service_name = first_set(environment, {"OTEL_SERVICE_NAME"});
  if (const auto attributes = first_set(environment, {"OTEL_RESOURCE_ATTRIBUTES"})) {
    for (auto& [key, value] : read_pairs(*attributes)) {
      if (key == "service.name") {
        // OTEL_SERVICE_NAME wins over a service.name attribute, and the first service.name in the
        // list wins over any later one.
        if (!service_name) service_name = std::move(value);
        continue;
      }
      resource.push_back(ResourceAttribute{std::move(key), std::move(value)});
    }
  }
  // service.name always comes first and appears exactly once; other keys may repeat.
  resource.insert(resource.begin(), ResourceAttribute{"service.name", service_name.value_or("unknown_service")});
  return resource;
}

}  // namespace

std::string without_user_info(std::string_view endpoint) {
  const auto scheme_end = endpoint.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto authority_end = std::min(endpoint.find_first_of("/?#", authority), endpoint.size());
  const auto at = endpoint.substr(0, authority_end).rfind('@');
  // An "@" that lies before the authority is not user info, so the endpoint is returned unchanged.
  if (at == std::string_view::npos || at < authority) return std::string(endpoint);
  return std::string(endpoint.substr(0, authority)) + std::string(endpoint.substr(at + 1));
}

std::expected<OtlpSettings, std::string> read_otlp_settings(std::string_view configured,
                                                            const quelmo::EnvironmentLookup& environment) {
  OtlpSettings settings;
  auto& connection = settings.connection;
  connection.endpoint = first_set(environment, {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_ENDPOINT"})
                            .value_or(std::string(configured));
  // If neither a variable nor the configured value gives an endpoint, the default is used.
  if (connection.endpoint.empty()) connection.endpoint = std::string(kDefaultOtlpEndpoint);

  // Every error below shows this form, so credentials embedded in the URI never reach the message.
  const auto shown = without_user_info(connection.endpoint);
  const auto url = boost::urls::parse_absolute_uri(connection.endpoint);
  if (!url) return std::unexpected(fmt::format("`{}` is not a valid URI", shown));
  const std::string scheme = agent_proto::text::lower_ascii(url->scheme());
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(fmt::format("unsupported scheme `{}` in `{}`: expected http or https", url->scheme(), shown));
  }
  // "http:/path" parses as an absolute URI but has no host.
  if (url->encoded_host().empty()) return std::unexpected(fmt::format("`{}` names no host", shown));
  connection.tls = scheme == "https";
  const std::string_view port =
      url->port().empty() ? std::string_view(connection.tls ? "443" : "80") : std::string_view(url->port());
  connection.authority = fmt::format("{}:{}", std::string_view(url->encoded_host()), port);

  if (const auto headers = first_set(environment, {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS"})) {
    for (auto& [name, value] : read_pairs(*headers)) {
      // Names are lowered before the check, so "X-Key" is sent as "x-key".
      auto lower = agent_proto::text::lower_ascii(name);
      if (is_sendable_metadata(lower, value)) connection.headers.emplace_back(std::move(lower), std::move(value));
    }
  }
  const auto compression =
      first_set(environment, {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION"});
  // Only "gzip" (after trimming, in any case) enables compression; any other value, "none"
  // included, disables it.
  connection.gzip = compression && agent_proto::text::lower_ascii(agent_proto::text::trim_white_space(*compression)) == "gzip";
  if (const auto timeout =
          read_number(first_set(environment, {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT"}))) {
    // The timeout is read in milliseconds and clamped like the batch delay.
    connection.timeout = clamped_ms(*timeout);
  }
  settings.batch = read_batch(environment);
  settings.resource = read_resource(environment);
  return settings;
}

}  // namespace agent_cli::logging
