/*
 * Opens and ends spans and keeps a per-thread stack of the current span context. A span whose
 * level or target the installed subscriber rejects is not made: it only carries its parent on, so
 * its context is the parent's and nothing is allocated for it. A made span copies its fields,
 * takes its parent's trace id or draws a new one when it has no parent, and is handed to the
 * subscriber once, when it ends. SpanScope pushes onto the calling thread's stack and current_span
 * reads its top, so scopes must end in reverse order on the thread that made them.
 */
#include "agent_log/span.hpp"

#include <algorithm>
#include <random>
#include <utility>

#include "agent_log/dispatch.hpp"

namespace agent_log {

namespace {

Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Ids need to be unique, not secret: one generator per thread, seeded from the system's source.
template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
  // Each thread seeds its own generator once, so concurrent opens need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::array<std::uint8_t, N> id{};
  // An id of all zero bytes means "no id" to trace collectors.
  while (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; })) {
    // Each 64-bit draw fills up to eight bytes, low byte first: for N = 16 two draws fill bytes 0
    // to 7 and 8 to 15, for N = 8 one draw fills all.
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t bits = generator();
      for (std::size_t j = i; j < std::min(N, i + 8); ++j, bits >>= 8) id[j] = static_cast<std::uint8_t>(bits);
    }
  }
  return id;
}

thread_local std::vector<SpanContext> scope_stack;

}  // namespace

// A moved-from shared_ptr is empty, so the source span reports nothing when ended and only the new
// owner ends it.
Span::Span(Span&& other) noexcept : made_(std::move(other.made_)), parent_(std::move(other.parent_)) {}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // Ends the span held so far before taking the other's, so that span is still reported.
    end();
    made_ = std::move(other.made_);
    parent_ = std::move(other.parent_);
  }
  return *this;
}

Span Span::open(Level level, std::string_view target, std::string_view name, std::span<const Field> fields,
                SpanContext parent) {
  Span span;
  if (!enabled(level, target)) {
    span.parent_ = std::move(parent);
    return span;
  }
  auto data = std::make_shared<SpanData>();
  data->name = name;
  data->target = target;
  data->level = level;
  data->fields.reserve(fields.size());
  for (const auto& field : fields) data->fields.push_back(to_owned(field));
  // Every span of one tree shares its root's trace id.
  data->trace_id = parent.empty() ? random_id<16>() : parent.data()->trace_id;
  data->span_id = random_id<8>();
  data->parent = parent.shared();
  data->start = now();
  span.made_ = std::move(data);
  span.parent_ = std::move(parent);
  return span;
}

Span Span::open(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields,
                SpanContext parent) {
  return open(level, target, name, std::span<const Field>(fields.begin(), fields.size()), std::move(parent));
}

Span Span::open(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields) {
  return open(level, target, name, fields, current_span());
}

void Span::end() {
  if (!made_) return;
  // Emptying made_ before reporting makes any later end a no-op.
  const auto ended = std::exchange(made_, nullptr);
  // With no subscriber installed the ended span is dropped.
  if (Subscriber* subscriber = global_subscriber()) subscriber->on_span_end(ended, now());
}

SpanScope::SpanScope(SpanContext context) { scope_stack.push_back(std::move(context)); }

SpanScope::~SpanScope() { scope_stack.pop_back(); }

SpanContext current_span() { return scope_stack.empty() ? SpanContext() : scope_stack.back(); }

}  // namespace agent_log
