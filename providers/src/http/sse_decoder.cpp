#include "agent_providers/http/sse_decoder.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "http/body_text.hpp"

namespace agent_providers::http {

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
}

SseDecoder::SseDecoder(std::size_t max_event_bytes) : max_event_bytes_(std::max<std::size_t>(max_event_bytes, 1)) {}

std::expected<void, std::string> SseDecoder::feed(std::string_view bytes) {
  if (failure_) return std::unexpected(*failure_);
  // One byte-order mark at the very start of the stream is ignored; it may arrive split.
  if (!bom_checked_) {
    while (!bytes.empty() && bom_prefix_.size() < kByteOrderMark.size() &&
           bytes.front() == kByteOrderMark[bom_prefix_.size()]) {
      bom_prefix_.push_back(bytes.front());
      bytes.remove_prefix(1);
    }
    if (bom_prefix_.size() == kByteOrderMark.size()) {
      bom_checked_ = true;
    } else if (!bytes.empty()) {
      // Not a mark after all: the bytes taken so far are the start of the first line.
      bom_checked_ = true;
      line_ = std::exchange(bom_prefix_, {});
    } else {
      return {};
    }
  }
  while (!bytes.empty()) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    const auto end = bytes.find_first_of("\r\n");
    const auto piece = bytes.substr(0, end);
    if (line_.size() + piece.size() + data_.size() > max_event_bytes_) {
      failure_ = fmt::format("event larger than {} bytes", max_event_bytes_);
      return std::unexpected(*failure_);
    }
    line_.append(piece);
    if (end == std::string_view::npos) break;
    // A CR ends the line; an LF right after it (perhaps in the next piece) belongs to it.
    skip_lf_ = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
    process_line();
  }
  return {};
}

std::optional<SseEvent> SseDecoder::next_event() {
  if (ready_.empty()) return std::nullopt;
  SseEvent event = std::move(ready_.front());
  ready_.pop_front();
  return event;
}

void SseDecoder::process_line() {
  std::string line = to_valid_utf8(line_);
  line_.clear();
  if (line.empty()) {
    dispatch();
    return;
  }
  if (line.front() == ':') return;
  std::string_view field = line;
  std::string_view value;
  const auto colon = field.find(':');
  if (colon != std::string_view::npos) {
    value = field.substr(colon + 1);
    field = field.substr(0, colon);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    type_ = std::string(value);
  } else if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  }
  // "retry" sets a reconnection delay, which this client never uses; other fields are ignored.
}

void SseDecoder::dispatch() {
  if (data_.empty()) {
    type_.clear();
    return;
  }
  data_.pop_back();
  SseEvent event;
  event.type = type_.empty() ? std::string("message") : std::exchange(type_, {});
  event.data = std::exchange(data_, {});
  event.id = last_id_;
  type_.clear();
  ready_.push_back(std::move(event));
}

}  // namespace agent_providers::http
