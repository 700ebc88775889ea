/*
 * Sets up process logging once. It picks the filter, line format and colours from the environment,
 * may build OTLP trace export, and installs a LogSubscriber that writes to standard error as the
 * global subscriber. A call made after a subscriber already exists returns at once. spdlog
 * routing, the span processor's start and the tracer message happen only after installation
 * succeeds.
 */
#include "agent_cli/logging/init.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <fmt/format.h>

#include "agent_cli/logging/batch_span_processor.hpp"
#include "agent_cli/logging/filter.hpp"
#include "agent_cli/logging/log_format.hpp"
#include "agent_cli/logging/log_subscriber.hpp"
#include "agent_cli/logging/otlp_exporter.hpp"
#include "agent_cli/logging/otlp_settings.hpp"
#include "agent_cli/logging/spdlog_bridge.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/text/utf8.hpp"

namespace agent_cli::logging {

namespace {

constexpr std::string_view kTarget = "agent_cli::logging";

// A variable's value; a value that is not UTF-8 counts as unset.
std::optional<std::string> utf8_variable(const quelmo::EnvironmentLookup& environment, const char* name) {
  auto value = environment(name);
  // A value that is not valid UTF-8 falls back exactly as an unset variable does.
  if (!value || !agent_proto::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

void write_error(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Flushing makes each message appear at once, ahead of any later output.
  std::fflush(stderr);
}

Filter choose_filter(std::string_view log_level, const quelmo::EnvironmentLookup& environment) {
  // A SPDLOG_LEVEL that parses strictly wins. One that fails is ignored silently, and only the
  // notes about log_level are printed.
  if (const auto variable = utf8_variable(environment, "SPDLOG_LEVEL")) {
    if (auto strict = parse_strict(*variable)) return std::move(*strict);
  }
  auto lenient = parse_lenient(log_level);
  for (const auto& note : lenient.notes) write_error(note + "\n");
  return std::move(lenient.filter);
}

}  // namespace

void init(std::string_view log_level, const quelmo::EnvironmentLookup& environment,
          const boost::asio::any_io_executor& executor) {
  if (agent_log::global_subscriber() != nullptr) return;

  Filter filter = choose_filter(log_level, environment);
  const auto format_value = utf8_variable(environment, "QUELMO_LOG_FORMAT");
  // Without a recognised format value, a terminal on standard error gets human lines and anything
  // else gets JSON.
  const LogFormat format = select_format(format_value ? std::optional<std::string_view>(*format_value) : std::nullopt,
                                         ::isatty(STDERR_FILENO) == 1);
  const auto no_colour = environment("NO_COLOR");
  // Colours go off only when NO_COLOR is set to a non-empty value.
  const bool colours = !no_colour || no_colour->empty();
  Filter duplicate = filter.clone_boxed_filter();

  std::shared_ptr<BatchSpanProcessor> spans;
  const auto endpoint = utf8_variable(environment, "QUELMO_OTLP_ENDPOINT");
  if (endpoint) {
    auto settings = read_otlp_settings(*endpoint, environment);
    // A bad OTLP setting only loses tracing: a message is written and logging is still installed,
    // with no span processor.
    if (!settings) {
      write_error(fmt::format("quelmo: failed to install OTLP tracer (install OTLP pipeline: {}); logs still active "
                              "without distributed tracing\n",
                              settings.error()));
    } else {
      // Export failures are reported on standard error.
      auto exporter = std::make_shared<OtlpExporter>(make_grpc_trace_service_client(settings->connection),
                                                     std::move(settings->resource), stderr);
      spans = std::make_shared<BatchSpanProcessor>(settings->batch, std::move(exporter));
    }
  }

  // With trace export the subscriber takes the duplicate, without it the filter itself.
  auto subscriber = std::make_shared<LogSubscriber>(spans ? std::move(duplicate) : std::move(filter), format, colours,
                                                    STDERR_FILENO, spans);
  // When install_global reports failure, nothing after it runs: spdlog is not routed and the span
  // processor is never started.
  if (!agent_log::install_global(subscriber)) return;
  route_spdlog_into(subscriber);
  if (spans) {
    spans->start(executor);
    // The endpoint is logged with its user info removed.
    agent_log::info(kTarget, "OTLP tracer installed", {{"endpoint", without_user_info(*endpoint)}});
  }
}

}  // namespace agent_cli::logging
