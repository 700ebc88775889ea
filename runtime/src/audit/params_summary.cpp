#include "agent_runtime/audit/params_summary.hpp"

#include <algorithm>
#include <limits>

#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/audit/secret_redaction.hpp"

namespace agent_runtime::audit {

namespace {

using agent_proto::Json;

// Writes the redacted compact text of a value until it holds `stop_at` bytes, then ignores the
// rest. Up to that point the text is byte for byte the text of the whole value: every token
// goes through the project's JSON writer, and a long name or string is written from a prefix
// that covers the remaining room (each byte of text makes at least one byte of its quoted form).
// Once full, the writer's open containers are left unclosed; the text is only ever cut then.
class SummaryWriter {
 public:
  explicit SummaryWriter(std::size_t stop_at) : stop_at_(stop_at) {}

  [[nodiscard]] bool full() const { return text_.size() >= stop_at_; }

  void value(const Json& value) {
    if (full()) return;
    switch (value.type()) {
      case Json::value_t::object:
        writer_.begin_object();
        for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
          if (full()) return;
          writer_.key(within_room(name));
          if (is_secret_key_name(name)) {
            writer_.string(kRedacted);
          } else {
            this->value(member);
          }
        }
        writer_.end_object();
        return;
      case Json::value_t::array:
        writer_.begin_array();
        for (const auto& element : value.get_ref<const Json::array_t&>()) {
          if (full()) return;
          this->value(element);
        }
        writer_.end_array();
        return;
      case Json::value_t::string:
        writer_.string(within_room(value.get_ref<const Json::string_t&>()));
        return;
      default:
        writer_.value(value);
        return;
    }
  }

  [[nodiscard]] std::string take() && { return std::move(text_); }

 private:
  // The part of `text` that can still reach the text before it is full.
  [[nodiscard]] std::string_view within_room(std::string_view text) const {
    return text.substr(0, stop_at_ - text_.size());
  }

  std::size_t stop_at_;
  std::string text_;
  agent_proto::json::TextWriter writer_{text_};
};

}  // namespace

std::string summarize_params(const Json& params, std::uint64_t max_bytes) {
  const std::size_t limit = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(max_bytes, kMinSummaryBytes, std::numeric_limits<std::size_t>::max() - 1));
  SummaryWriter writer(limit + 1);
  writer.value(params);
  std::string text = std::move(writer).take();
  if (text.size() <= limit) return text;
  std::size_t cut = limit - kTruncatedMarker.size();
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text.append(kTruncatedMarker);
  return text;
}

}  // namespace agent_runtime::audit
