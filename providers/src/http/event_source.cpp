/*
 * Drives one server-sent event stream through three phases. The first `next` opens the connection,
 * sends the request and accepts only status 200 with a text/event-stream content type, yielding
 * `Opened`. Later calls hand out each event the decoder already holds before reading another
 * piece. Any failure closes the source and yields one `Error`, after which every call yields
 * nothing; a moved-from `EventSource` also yields nothing.
 */
#include "agent_providers/http/event_source.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "http/event_source_impl.hpp"

namespace agent_providers::http {

namespace {

// Whether the media type of a Content-Type value is text/event-stream (any case, any parameters).
bool is_event_stream(std::string_view content_type) {
  auto media_type = content_type.substr(0, content_type.find(';'));
  while (!media_type.empty() && (media_type.back() == ' ' || media_type.back() == '\t')) media_type.remove_suffix(1);
  while (!media_type.empty() && (media_type.front() == ' ' || media_type.front() == '\t')) media_type.remove_prefix(1);
  constexpr std::string_view kEventStream = "text/event-stream";
  // The four-iterator `std::equal` also requires equal lengths. Only the header side is
  // lowercased, since the constant already is, so " Text/Event-Stream ; charset=utf-8" matches
  // once trimmed.
  return std::equal(media_type.begin(), media_type.end(), kEventStream.begin(), kEventStream.end(), [](char a, char b) {
    return ((a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

}  // namespace

EventSource::Impl::Impl(std::shared_ptr<HttpClient::State> state, PreparedRequest request)
    : state_(std::move(state)), request_(std::move(request)), decoder_(state_->settings.max_event_bytes) {}

SseItem EventSource::Impl::fail(std::string message) {
  // Closing first makes the error the last item: the phase is then closed and the connection
  // destroyed.
  close();
  return sse_item::Error{std::move(message)};
}

void EventSource::Impl::close() {
  phase_ = Phase::closed;
  connection_.reset();
}

boost::asio::awaitable<std::optional<SseItem>> EventSource::Impl::open() {
  auto opened = co_await Connection::open(state_, request_.target);
  if (!opened) co_return fail(std::move(opened).error().message);
  connection_ = std::move(*opened);
  auto head = co_await connection_->exchange(request_);
  if (!head) co_return fail(std::move(head).error().message);
  if (head->status != 200) co_return fail(fmt::format("unexpected HTTP status {}", head->status));
  if (!is_event_stream(head->content_type)) {
    co_return fail(fmt::format("unexpected content type '{}', expected text/event-stream", head->content_type));
  }
  phase_ = Phase::streaming;
  co_return sse_item::Opened{};
}

boost::asio::awaitable<std::optional<SseItem>> EventSource::Impl::next() {
  if (phase_ == Phase::closed) co_return std::nullopt;
  if (phase_ == Phase::not_sent) co_return co_await open();
  while (true) {
    // Events already decoded go out before any new read, so one piece holding several events
    // yields them over several calls.
    if (auto event = decoder_.next_event()) co_return SseItem(std::move(*event));
    // Empty storage: each piece is read into fresh memory.
    auto piece = co_await connection_->read_some({});
    if (!piece) co_return fail(std::move(piece).error().message);
    // The server ended its stream: a consumer stops at its own end marker before this point.
    if (!*piece) co_return fail("the server ended the event stream");
    auto fed = decoder_.feed(**piece);
    if (!fed) co_return fail(fmt::format("malformed event stream: {}", fed.error()));
  }
}

EventSource::EventSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventSource::EventSource(EventSource&&) noexcept = default;
EventSource& EventSource::operator=(EventSource&&) noexcept = default;
EventSource::~EventSource() = default;

agent_async::Task<std::optional<SseItem>> EventSource::next() {
  if (!impl_) co_return std::nullopt;
  co_return co_await impl_->next();
}

void EventSource::close() {
  if (impl_) impl_->close();
}

}  // namespace agent_providers::http
