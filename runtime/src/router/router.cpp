#include "agent_runtime/router/router.hpp"

#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>

#include "agent_async/one_shot_impl.hpp"
#include "agent_async/timer_duration.hpp"
#include "agent_log/dispatch.hpp"
#include "agent_proto/message/message.hpp"
#include "agent_proto/types/event_category.hpp"
#include "agent_runtime/concurrent/sharded_map.hpp"
#include "agent_runtime/router/router_errors.hpp"
#include "router/log_target.hpp"

namespace agent_runtime::router {

using agent_async::Task;
using agent_proto::OutgoingEnvelope;
using agent_proto::FrameworkError;
using agent_proto::Json;
using agent_proto::Message;
using agent_proto::ResponseMsg;

// Named rather than anonymous: the router's state and its coroutine frames hold these types.
namespace router_detail {

// What reaches a waiting request: the extension's response, or the router's own failure (its
// connection was removed).
using Reply = std::expected<ResponseMsg, FrameworkError>;
using ReplySlot = agent_async::OneShot<Reply>;

// The sending side of one request's reply slot, kept in the pending table with the handle of the
// connection the request went to. Dropping it closes the slot, so a request whose entry is
// replaced or dropped stops waiting at once.
class PendingSlot {
 public:
  PendingSlot(std::string handle, std::shared_ptr<ReplySlot> slot) : handle_(std::move(handle)), slot_(std::move(slot)) {}
  PendingSlot(PendingSlot&& other) noexcept = default;
  PendingSlot& operator=(PendingSlot&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::move(other.handle_);
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;
  ~PendingSlot() { close(); }

  [[nodiscard]] const std::string& handle() const { return handle_; }
  [[nodiscard]] bool holds(const std::shared_ptr<ReplySlot>& slot) const { return slot_ == slot; }
  void deliver(Reply reply) { slot_->fire(std::move(reply)); }
  // Delivers `reply` and resumes the requester on this thread when it may run here now.
  void deliver_inline(Reply reply) { slot_->fire_inline(std::move(reply)); }

 private:
  void close() {
    if (slot_) slot_->close();
  }

  std::string handle_;
  std::shared_ptr<ReplySlot> slot_;
};

using PendingTable = concurrent::ShardedMap<std::string, PendingSlot>;

// One request's entry in the pending table, from its making to every return of the request
// (also when the awaiting coroutine is destroyed). It removes only its own slot: an entry that
// replaced it under the same id stays.
class PendingEntry {
 public:
  // `table` must outlive the entry.
  PendingEntry(PendingTable& table, std::string correlation_id, std::string handle)
      : table_(table), correlation_id_(std::move(correlation_id)), slot_(std::make_shared<ReplySlot>()) {
    table_.insert_or_assign(correlation_id_, PendingSlot(std::move(handle), slot_));
  }
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;
  ~PendingEntry() {
    table_.erase_if(correlation_id_, [this](const PendingSlot& entry) { return entry.holds(slot_); });
  }

  [[nodiscard]] ReplySlot& slot() { return *slot_; }

 private:
  PendingTable& table_;
  std::string correlation_id_;
  std::shared_ptr<ReplySlot> slot_;
};

// The request's outcome from how the wait for its reply ended.
std::expected<Json, FrameworkError> request_outcome(ReplySlot::Result waited, std::string_view handle,
                                                    std::uint64_t timeout_ms) {
  if (!waited) {
    if (waited.error() == agent_async::OneShotError::timed_out) return std::unexpected(request_timed_out(handle, timeout_ms));
    return std::unexpected(reply_channel_closed());
  }
  Reply& reply = *waited;
  if (!reply) return std::unexpected(std::move(reply).error());
  if (reply->error) return std::unexpected(std::move(*reply->error));
  if (reply->result) return std::move(*reply->result);
  return Json(nullptr);
}

// The parameters of "worker.dispatch": {"worker_name", "input"} and "dag_id" when a run id is given.
Json worker_dispatch_params(std::string worker_name, Json input, std::optional<std::string> run_id) {
  Json params = Json::object();
  params["worker_name"] = std::move(worker_name);
  params["input"] = std::move(input);
  if (run_id) params["dag_id"] = std::move(*run_id);
  return params;
}

// The error of a refused send: the codec's for a frame over the limit, `when_closed` for an
// outbox that has ended.
FrameworkError refusal_error(SendRefusal refusal, FrameworkError when_closed) {
  if (refusal.error) return std::move(*refusal.error);
  return when_closed;
}

}  // namespace router_detail

struct Router::State {
  State(registry::Registry registry_handle, std::uint64_t timeout_ms)
      : registry(std::move(registry_handle)), default_timeout_ms(timeout_ms) {}

  registry::Registry registry;
  concurrent::ShardedMap<std::string, Outbox> connections;
  router_detail::PendingTable pending;
  std::uint64_t default_timeout_ms;
};

Router Router::with_default_timeout(registry::Registry registry, std::uint64_t default_timeout_ms) {
  return Router(std::make_shared<State>(std::move(registry), default_timeout_ms));
}

void Router::add_connection(std::string handle, Outbox outbox) {
  state_->connections.insert_or_assign(std::move(handle), std::move(outbox));
}

void Router::remove_connection(std::string_view handle) {
  if (auto outbox = state_->connections.erase(handle)) (*outbox)->close();
  // A request entered after this sweep sees the connection gone (it checks after entering).
  auto orphans = state_->pending.extract_if(
      [handle](const std::string&, const router_detail::PendingSlot& entry) { return entry.handle() == handle; });
  for (auto& [correlation_id, entry] : orphans) entry.deliver(std::unexpected(not_connected(handle)));
}

void Router::close_connections() const {
  state_->connections.for_each([](const std::string&, const Outbox& outbox) { outbox->close(); });
}

std::size_t Router::connection_count() const { return state_->connections.size(); }

std::size_t Router::pending_count() const { return state_->pending.size(); }

namespace router_detail {

// A request that has been sent and waits for its reply: its pending entry, and the limit of the
// wait. What a request keeps while the extension works; it goes with the wait.
struct SentRequest {
  SentRequest(PendingTable& table, std::string correlation_id, std::string connection, std::uint64_t limit_ms)
      : pending(table, std::move(correlation_id), connection), handle(std::move(connection)), timeout_ms(limit_ms) {}

  PendingEntry pending;
  std::string handle;
  std::uint64_t timeout_ms = 0;
  // What the caller keeps alive until the wait ends (a permit of the worker's limit).
  std::shared_ptr<void> held;
};

// Enters the request's pending entry and sends its envelope; the failure when that cannot be
// done. Never waits.
std::expected<std::unique_ptr<SentRequest>, FrameworkError> send_request(const std::shared_ptr<Router::State>& state,
                                                                         std::string handle, std::string method,
                                                                         Json params,
                                                                         std::optional<std::uint64_t> timeout_ms);

// The end of the wait for the reply of `request`: its pending entry goes (and what it holds is
// released), then `done` has the request's outcome.
template <class Done>
struct AnsweredRequest {
  Done done;
  std::unique_ptr<SentRequest> request;

  void operator()(ReplySlot::Result waited) {
    auto outcome = request_outcome(std::move(waited), request->handle, request->timeout_ms);
    request.reset();
    std::move(done)(std::move(outcome));
  }
};

// Waits for the reply of `sent` within its limit with no coroutine: `done` has the request's
// outcome on `executor`, once `sent` (its pending entry and what it holds) has gone. Ends early
// with `cancelled` through `slot`. A reply already there is taken even with a limit of 0.
template <class Done>
void wait_reply_then(std::unique_ptr<SentRequest> sent, Done done, const boost::asio::any_io_executor& executor,
                     boost::asio::cancellation_slot slot) {
  ReplySlot& reply = sent->pending.slot();
  const auto deadline = agent_async::deadline_after(sent->timeout_ms);
  reply.wait_async(AnsweredRequest<Done>{std::move(done), std::move(sent)}, executor, slot, deadline);
}

// `wait_reply_then` as an operation completing with `void(std::expected<Json, FrameworkError>)`,
// on the completion handler's executor and cancellation slot.
template <class Token>
auto async_await_reply(std::unique_ptr<SentRequest> sent, Token&& token) {
  auto initiate = [](auto handler, std::unique_ptr<SentRequest> request) {
    const boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
    const auto slot = boost::asio::get_associated_cancellation_slot(handler);
    wait_reply_then(std::move(request), std::move(handler), executor, slot);
  };
  return boost::asio::async_initiate<Token, void(std::expected<Json, FrameworkError>)>(initiate, token, std::move(sent));
}

// The wait for the reply of `sent`: this small frame is all a request keeps while its reply is
// due, beside the wait's own state.
Task<std::expected<Json, FrameworkError>> await_reply(std::unique_ptr<SentRequest> sent) {
  co_return co_await async_await_reply(std::move(sent), boost::asio::deferred);
}

// A request that failed before it was sent; `held` goes with it.
Task<std::expected<Json, FrameworkError>> failed_request(FrameworkError error, std::shared_ptr<void> held) {
  static_cast<void>(held);
  co_return std::unexpected(std::move(error));
}

// Sends the request and returns the task that waits for its reply, keeping `held` until then.
Task<std::expected<Json, FrameworkError>> start_request(const std::shared_ptr<Router::State>& state, std::string handle,
                                                        std::string method, Json params,
                                                        std::optional<std::uint64_t> timeout_ms,
                                                        std::shared_ptr<void> held) {
  auto sent = send_request(state, std::move(handle), std::move(method), std::move(params), timeout_ms);
  if (!sent) return failed_request(std::move(sent).error(), std::move(held));
  (*sent)->held = std::move(held);
  return await_reply(std::move(*sent));
}

}  // namespace router_detail

std::expected<std::unique_ptr<router_detail::SentRequest>, FrameworkError> router_detail::send_request(
    const std::shared_ptr<Router::State>& state, std::string handle, std::string method, Json params,
    std::optional<std::uint64_t> timeout_ms) {
  auto outbox = state->connections.find(handle);
  if (!outbox) return std::unexpected(not_connected(handle));
  agent_proto::RequestMsg message{std::move(method), std::move(params), timeout_ms};
  auto envelope = OutgoingEnvelope::make(kRuntimeSource, Message(std::move(message)));
  if (!envelope) return std::unexpected(std::move(envelope).error());
  auto sent = std::make_unique<SentRequest>(state->pending, envelope->correlation_id, std::move(handle),
                                            timeout_ms.value_or(state->default_timeout_ms));
  // Removal drops the connection before it fails the pending requests: a request that still
  // finds it here is failed by that removal, one that does not fails itself.
  if (!state->connections.contains(sent->handle)) return std::unexpected(not_connected(sent->handle));
  // A large request is encoded off the sender's thread; should it prove over the frame-size limit
  // there, its wait ends with the codec's error, as a refusal here would.
  const auto refused = [weak = std::weak_ptr<Router::State>(state),
                        correlation_id = envelope->correlation_id](FrameworkError error) {
    const std::shared_ptr<Router::State> alive = weak.lock();
    if (!alive) return;
    if (auto entry = alive->pending.erase(correlation_id)) entry->deliver(std::unexpected(std::move(error)));
  };
  auto queued = (*outbox)->send(std::move(*envelope), refused);
  if (!queued) return std::unexpected(refusal_error(std::move(queued).error(), request_send_failed(sent->handle)));
  return sent;
}

Task<std::expected<Json, FrameworkError>> Router::request(std::string handle, std::string method, Json params,
                                                          std::optional<std::uint64_t> timeout_ms) const {
  // Sending needs no coroutine; only the wait for the reply does, and it keeps no more than the
  // pending entry.
  return router_detail::start_request(state_, std::move(handle), std::move(method), std::move(params), timeout_ms,
                                      nullptr);
}

void Router::handle_response(std::string_view correlation_id, ResponseMsg response) const {
  auto entry = state_->pending.erase(correlation_id);
  if (!entry) return;
  // The requester goes on from here, where its reply was read, rather than one hand-off later;
  // no table lock is held now.
  entry->deliver_inline(std::move(response));
}

Task<std::expected<Json, FrameworkError>> Router::dispatch_worker_scoped(std::string handle, std::string worker_name,
                                                                         Json input, std::optional<std::string> run_id,
                                                                         std::shared_ptr<void> held) const {
  Json params = router_detail::worker_dispatch_params(std::move(worker_name), std::move(input), std::move(run_id));
  return router_detail::start_request(state_, std::move(handle), "worker.dispatch", std::move(params), std::nullopt,
                                      std::move(held));
}

std::optional<FrameworkError> Router::dispatch_worker_scoped_then(std::string handle, std::string worker_name,
                                                                  Json input, std::optional<std::string> run_id,
                                                                  std::shared_ptr<void> held, RequestDone done,
                                                                  const boost::asio::any_io_executor& executor,
                                                                  boost::asio::cancellation_slot slot) const {
  Json params = router_detail::worker_dispatch_params(std::move(worker_name), std::move(input), std::move(run_id));
  auto sent = router_detail::send_request(state_, std::move(handle), "worker.dispatch", std::move(params), std::nullopt);
  if (!sent) return std::move(sent).error();
  (*sent)->held = std::move(held);
  router_detail::wait_reply_then(std::move(*sent), std::move(done), executor, slot);
  return std::nullopt;
}

Task<std::expected<Json, FrameworkError>> Router::dispatch_tool_call(std::string handle, std::string tool_name,
                                                                     Json arguments) const {
  Json params = Json::object();
  params["tool_name"] = std::move(tool_name);
  params["arguments"] = std::move(arguments);
  return router_detail::start_request(state_, std::move(handle), "tool.call", std::move(params), std::nullopt,
                                      nullptr);
}

std::expected<void, FrameworkError> Router::send_envelope_to(std::string_view handle,
                                                             const OutgoingEnvelope& envelope) const {
  auto outbox = state_->connections.find(handle);
  if (!outbox) return std::unexpected(not_connected(handle));
  auto sent = (*outbox)->send(envelope);
  if (!sent) {
    return std::unexpected(router_detail::refusal_error(std::move(sent).error(), envelope_send_failed(handle)));
  }
  return {};
}

std::expected<void, FrameworkError> Router::send_response_to(std::string_view handle, std::string correlation_id,
                                                             ResponseMsg response) const {
  auto outbox = state_->connections.find(handle);
  if (!outbox) return std::unexpected(not_connected(handle));
  auto sent = (*outbox)->send(
      OutgoingEnvelope::respond(std::move(correlation_id), kRuntimeSource, Message(std::move(response))));
  if (!sent) return std::unexpected(response_send_failed(handle));
  return {};
}

void Router::broadcast_event(agent_proto::EventMsg event, const HandleFilter& reach) const {
  std::vector<std::string> subscribers =
      state_->registry.get_event_subscribers(agent_proto::event_topic(event.category, event.event_type));
  if (reach) std::erase_if(subscribers, [&reach](const std::string& handle) { return !reach(handle); });
  if (subscribers.empty()) return;
  auto envelope = OutgoingEnvelope::make(kRuntimeSource, Message(std::move(event)));
  if (!envelope) {
    agent_log::warn(kRouterLogTarget, "Event not broadcast", {{"error", envelope.error().text()}});
    return;
  }
  for (const std::string& handle : subscribers) {
    auto outbox = state_->connections.find(handle);
    if (!outbox) continue;
    auto sent = (*outbox)->send(*envelope);
    if (!sent && sent.error().kind == SendRefusal::Kind::too_large) {
      agent_log::warn(kRouterLogTarget, "Event not broadcast", {{"error", sent.error().error->text()}});
      return;
    }
  }
}

}  // namespace agent_runtime::router
