/*
 * Tests the Router's requests, sends and event broadcasts against fake, hand-made and real socket
 * connections. Each test builds a Router over a Registry, either with new_router or with
 * Router::with_default_timeout. It then attaches an outbox, either through connect_fake_extension
 * or TestQueue, or over a Unix socket pair. Router coroutines run to completion on an io_context
 * through run_until_done, and expect_result compares what they yield with what is expected. Most
 * tests end by checking that pending_count is zero, so that no request outlives its outcome,
 * whether the outcome was a reply, a timeout, a cancellation or a disconnect.
 */
#include "agent_runtime/router/router.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "agent_async/one_shot_impl.hpp"
#include "agent_proto/codec/frame_stream.hpp"
#include "agent_proto/json/exact_equal.hpp"
#include "agent_proto/message/message.hpp"
#include "registry/declarations.hpp"
#include "support/connection_tasks.hpp"
#include "support/fake_extension.hpp"
#include "support/uuid_text.hpp"

namespace agent_runtime::router {
namespace {

namespace asio = boost::asio;
using agent_async::Task;
using agent_proto::Envelope;
using agent_proto::EventCategory;
using agent_proto::EventMsg;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::ResponseMsg;
using test_support::Answer;
using test_support::connect_fake_extension;
using test_support::result_response;
using test_support::run_until_done;
using test_support::run_void_until_done;

using RequestResult = std::expected<Json, FrameworkError>;

// The handle most tests connect under; the expected error texts are built from it, so they follow
// whatever it holds.
constexpr std::string_view kHandle = "6f1c1f4e-2b5d-4c1a-9a0e-3d2f1b0c4a55";
// 300000 ms is five minutes: long enough that no test here ends by its default limit unless it
// sets a shorter one itself.
constexpr std::uint64_t kLongTimeoutMs = 300000;

// Send failures, disconnects and cancelled callers are all expected as InternalError with a
// specific text, built here.
FrameworkError internal(std::string message) { return FrameworkError(FrameworkErrorCode::InternalError, std::move(message)); }

// The text a request gets both for a handle that never connected and for one removed while the
// request waited.
FrameworkError not_connected_error() {
  return internal("Extension '" + std::string(kHandle) + "' is not connected");
}

// An error an extension might send back: every field set, so that a changed copy shows.
FrameworkError extension_error() {
  // RequestOutcomeFollowsTheResponse and serve_socket both send this error, so it must compare
  // equal after passing through the router and over the wire.
  FrameworkError error(FrameworkErrorCode::ToolExecutionError, "search backend is down");
  error.details = Json{{"backend", "primary"}, {"attempts", 3}};
  error.retryable = true;
  error.partial_output = Json{{"hits", Json::array()}};
  return error;
}

// Prints both dumps when they differ, so a failing case shows the whole JSON rather than just a
// false result.
void expect_same_json(const Json& actual, const Json& expected) {
  EXPECT_TRUE(agent_proto::json::exact_equal(actual, expected)) << actual.dump() << " != " << expected.dump();
}

// An empty `got` means the task yielded nothing. The ASSERTs return only from this helper, so the
// caller's later checks still run. An error result is compared with ==, so every field of the
// FrameworkError must match.
void expect_result(const std::optional<RequestResult>& got, const RequestResult& expected) {
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->has_value(), expected.has_value()) << (got->has_value() ? got->value().dump() : got->error().text());
  if (expected) {
    expect_same_json(**got, *expected);
  } else {
    EXPECT_EQ(got->error(), expected.error()) << got->error().text();
  }
}

// Starts from an empty Registry, so only tests that build their own registry can see subscribers.
Router new_router(std::uint64_t default_timeout_ms = kLongTimeoutMs) {
  return Router::with_default_timeout(registry::Registry(), default_timeout_ms);
}

// What the extension answered decides the request's outcome.
TEST(RouterTest, RequestOutcomeFollowsTheResponse) {
  // `answers` holds every ResponseMsg the fake extension sends back to the one request, in order;
  // the DuplicateResponseDropped case sends two under the same id.
  struct Case {
    std::string_view name;
    std::vector<ResponseMsg> answers;
    RequestResult expected;
  };
  const std::vector<Case> cases = {
      {"ResultPassedOn", {result_response(Json{{"hits", 2}})}, Json{{"hits", 2}}},
      {"NoResultIsNull", {ResponseMsg{}}, Json(nullptr)},
      {"NullResultIsNull", {result_response(Json(nullptr))}, Json(nullptr)},
      {"ErrorPassedOnUnchanged", {ResponseMsg{std::nullopt, extension_error()}}, std::unexpected(extension_error())},
      {"ErrorWinsOverAResultBesideIt", {ResponseMsg{Json(1), extension_error()}}, std::unexpected(extension_error())},
      {"DuplicateResponseDropped", {result_response("first"), result_response("second")}, Json("first")},
  };
  // Each case gets a fresh io_context and Router, so nothing pending or connected carries over
  // between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Router router = new_router();
    const auto answers = c.answers;
    connect_fake_extension(io, router, std::string(kHandle), [answers](const Envelope&) { return answers; });
    auto got = run_until_done(io, router.request(std::string(kHandle), "tool.call", Json::object()));
    expect_result(got, c.expected);
    // Also holds for the duplicate case: the second reply finds no entry and adds none.
    EXPECT_EQ(router.pending_count(), 0U);
  }
}

// The request envelope: a fresh v4 correlation id, source "runtime", a millisecond UTC time, and
// the caller's method, params and time limit (left out when the caller gave none).
TEST(RouterTest, SendsTheRequestEnvelope) {
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> timeout_ms;
    Json payload;
  };
  // The float limit 1.0 must come back exactly as given, which expect_same_json checks.
  const Json params{{"query", "rust"}, {"limit", 1.0}};
  const std::vector<Case> cases = {
      {"WithTimeLimit", 1234, Json{{"method", "tool.call"}, {"params", params}, {"timeout_ms", 1234}}},
      {"WithoutTimeLimit", std::nullopt, Json{{"method", "tool.call"}, {"params", params}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Router router = new_router();
    auto received = connect_fake_extension(io, router, std::string(kHandle), [](const Envelope&) {
      return std::vector<ResponseMsg>{result_response("ok")};
    });
    // Two requests are sent so that their correlation ids can be checked to differ.
    auto first = run_until_done(io, router.request(std::string(kHandle), "tool.call", params, c.timeout_ms));
    auto second = run_until_done(io, router.request(std::string(kHandle), "tool.call", params, c.timeout_ms));
    expect_result(first, Json("ok"));
    expect_result(second, Json("ok"));
    const std::vector<Envelope> sent = received->all();
    ASSERT_EQ(sent.size(), 2U);
    for (const Envelope& envelope : sent) {
      EXPECT_EQ(envelope.type, "request");
      EXPECT_EQ(envelope.source, "runtime");
      EXPECT_TRUE(agent_proto::test_support::is_uuid_v4_text(envelope.correlation_id)) << envelope.correlation_id;
      // A millisecond UTC time in the form YYYY-MM-DDTHH:MM:SS.mmmZ is 4+1+2+1+2+1+2+1+2+1+2+1+3+1
      // = 24 characters.
      ASSERT_EQ(envelope.timestamp.size(), 24U) << envelope.timestamp;
      EXPECT_EQ(envelope.timestamp.back(), 'Z');
      expect_same_json(envelope.payload, c.payload);
    }
    EXPECT_NE(sent[0].correlation_id, sent[1].correlation_id);
  }
}

// A silent extension: the request fails with TOOL_TIMEOUT naming the limit in effect, leaves
// nothing pending, and a reply that comes afterwards changes nothing.
TEST(RouterTest, TimesOutWithTheEffectiveLimit) {
  // `timeout_ms` is the caller's limit and wins when set; `default_timeout_ms` applies only when
  // it is absent. A caller limit of 0 counts as a limit that expires at once, not as "none".
  struct Case {
    std::string_view name;
    std::uint64_t default_timeout_ms;
    std::optional<std::uint64_t> timeout_ms;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"CallerLimit", kLongTimeoutMs, 20, "timed out after 20ms"},
      {"DefaultLimit", 25, std::nullopt, "timed out after 25ms"},
      {"ZeroMilliseconds", kLongTimeoutMs, 0, "timed out after 0ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Router router = new_router(c.default_timeout_ms);
    // No handler is given here, so the fake extension sends no reply and only the limit can end
    // the request.
    auto received = connect_fake_extension(io, router, std::string(kHandle), nullptr);
    auto got = run_until_done(io, router.request(std::string(kHandle), "worker.dispatch", Json::object(), c.timeout_ms));
    const FrameworkError expected(FrameworkErrorCode::ToolTimeout,
                                  "Request to '" + std::string(kHandle) + "' " + std::string(c.message));
    expect_result(got, std::unexpected(expected));
    EXPECT_EQ(router.pending_count(), 0U);
    // The request did reach the extension. Its late reply, handled under its own id, must not
    // recreate a pending entry.
    ASSERT_EQ(received->size(), 1U);
    router.handle_response(received->all().front().correlation_id, result_response("late"));
    EXPECT_EQ(router.pending_count(), 0U);
  }
}

// A limit too large to add to the present instant does not expire: the reply still decides.
TEST(RouterTest, AHugeLimitWaitsForTheReply) {
  asio::io_context io;
  Router router = new_router();
  connect_fake_extension(io, router, std::string(kHandle),
                         [](const Envelope&) { return std::vector<ResponseMsg>{result_response(7)}; });
  // The largest uint64 millisecond count would overflow when added to now; the request must still
  // end with the reply, 7, and not fail at once.
  auto got = run_until_done(
      io, router.request(std::string(kHandle), "tool.call", Json::object(), std::numeric_limits<std::uint64_t>::max()));
  expect_result(got, Json(7));
}

// A response under an id nobody waits for is dropped; the waiting request still gets its own.
TEST(RouterTest, UnknownCorrelationIdChangesNothing) {
  asio::io_context io;
  Router router = new_router();
  // While the real request waits, two responses are injected under ids nobody waits for. The count
  // staying at 1 shows that neither disturbed the real entry.
  connect_fake_extension(io, router, std::string(kHandle), [&router](const Envelope& request) {
    router.handle_response("00000000-0000-4000-8000-000000000000", result_response("stray"));
    router.handle_response("", result_response("stray"));
    EXPECT_EQ(router.pending_count(), 1U);
    // Marks the parameter as used; the handler answers the same way whatever request it gets.
    static_cast<void>(request);
    return std::vector<ResponseMsg>{result_response("own")};
  });
  auto got = run_until_done(io, router.request(std::string(kHandle), "tool.call", Json::object()));
  expect_result(got, Json("own"));
}

// Every send to a handle without a connection, or to a connection whose reader is gone, fails
// with the text of that kind of send; a request leaves nothing pending.
TEST(RouterTest, SendsFailWithoutALiveQueue) {
  // `Op` picks the send path. With `connected` false, the handle was never added. With it true, an
  // outbox is added and then closed. Only the closed outbox gives a message that differs by path:
  // "send request", "send envelope" or "write Response".
  enum class Op { request, envelope, response };
  struct Case {
    std::string_view name;
    Op op;
    bool connected;
    std::string message;
  };
  const std::string quoted = "'" + std::string(kHandle) + "'";
  const std::vector<Case> cases = {
      {"RequestNeverConnected", Op::request, false, "Extension " + quoted + " is not connected"},
      {"EnvelopeNeverConnected", Op::envelope, false, "Extension " + quoted + " is not connected"},
      {"ResponseNeverConnected", Op::response, false, "Extension " + quoted + " is not connected"},
      {"RequestOutboxClosed", Op::request, true, "Failed to send request to extension " + quoted},
      {"EnvelopeOutboxClosed", Op::envelope, true, "Failed to send envelope to extension " + quoted},
      {"ResponseOutboxClosed", Op::response, true, "Failed to write Response to extension " + quoted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Router router = new_router();
    if (c.connected) {
      // The router shares this outbox, so closing it here is what the router then sees.
      auto outbox = std::make_shared<ConnectionOutbox>(std::string(kHandle), ConnectionOutbox::default_byte_limit());
      router.add_connection(std::string(kHandle), outbox);
      // The connection is closing: its outbox has ended.
      outbox->close();
    }
    // A default event is enough; only the failure of the send is checked.
    auto envelope = agent_proto::OutgoingEnvelope::make("runtime", agent_proto::Message(EventMsg{}));
    ASSERT_TRUE(envelope.has_value());
    std::optional<FrameworkError> error;
    switch (c.op) {
      case Op::request: {
        auto got = run_until_done(io, router.request(std::string(kHandle), "tool.call", Json::object()));
        ASSERT_TRUE(got.has_value());
        ASSERT_FALSE(got->has_value());
        error = got->error();
        break;
      }
      case Op::envelope: {
        auto got = router.send_envelope_to(kHandle, *envelope);
        ASSERT_FALSE(got.has_value());
        error = got.error();
        break;
      }
      case Op::response: {
        auto got = router.send_response_to(kHandle, "c-1", ResponseMsg{});
        ASSERT_FALSE(got.has_value());
        error = got.error();
        break;
      }
    }
    // Both failure kinds are checked as the same InternalError code, differing only in message.
    EXPECT_EQ(error, internal(c.message));
    EXPECT_EQ(router.pending_count(), 0U);
  }
}

// A connection removed while its request waits fails that request at once (the extension will
// not answer any more), long before the five-minute limit.
TEST(RouterTest, DisconnectFailsPendingRequestsAtOnce) {
  asio::io_context io;
  Router router = new_router(kLongTimeoutMs);
  // The handler removes the connection while its request is pending and sends no reply. The
  // request must end with the not-connected error rather than wait out kLongTimeoutMs.
  connect_fake_extension(io, router, std::string(kHandle), [&router](const Envelope&) {
    router.remove_connection(kHandle);
    return std::vector<ResponseMsg>{};
  });
  auto got = run_until_done(io, router.request(std::string(kHandle), "worker.dispatch", Json::object()));
  expect_result(got, std::unexpected(not_connected_error()));
  EXPECT_EQ(router.pending_count(), 0U);
  // Removal also drops the connection, not only the requests waiting on it.
  EXPECT_EQ(router.connection_count(), 0U);
}

// Removing one connection leaves the requests to another waiting.
TEST(RouterTest, DisconnectLeavesOtherConnectionsRequests) {
  asio::io_context io;
  Router router = new_router(kLongTimeoutMs);
  const std::string other = "other-extension";
  // Removing kHandle, which has no connection here at all, leaves the request to `other`
  // untouched.
  connect_fake_extension(io, router, other, [&router](const Envelope&) {
    router.remove_connection(kHandle);
    return std::vector<ResponseMsg>{result_response("still here")};
  });
  auto got = run_until_done(io, router.request(other, "tool.call", Json::object()));
  expect_result(got, Json("still here"));
  EXPECT_EQ(router.pending_count(), 0U);
}

// A caller that stops waiting takes its pending entry with it; its late reply is dropped.
TEST(RouterTest, CancelledCallerLeavesNothingPending) {
  asio::io_context io;
  Router router = new_router(kLongTimeoutMs);
  // The handler emits a terminal cancellation while the request is pending; the check beside it
  // shows the entry exists at that moment.
  asio::cancellation_signal cancel;
  std::string correlation_id;
  connect_fake_extension(io, router, std::string(kHandle), [&](const Envelope& request) {
    correlation_id = request.correlation_id;
    EXPECT_EQ(router.pending_count(), 1U);
    cancel.emit(asio::cancellation_type::terminal);
    return std::vector<ResponseMsg>{};
  });
  // Carries the spawned request's result out of its completion handler into the waiting `caller`
  // coroutine.
  auto outcome = std::make_shared<agent_async::OneShot<RequestResult>>();
  // The request runs as a task of its own, bound to the cancellation signal.
  const auto caller = [&]() -> Task<std::optional<RequestResult>> {
    const auto executor = co_await asio::this_coro::executor;
    // The request is spawned with the signal's slot bound, so emitting the signal reaches this
    // task alone.
    asio::co_spawn(executor, router.request(std::string(kHandle), "tool.call", Json::object()),
                   asio::bind_cancellation_slot(cancel.slot(), [outcome](std::exception_ptr error, RequestResult result) {
                     EXPECT_FALSE(error);
                     outcome->fire(std::move(result));
                   }));
    auto result = co_await outcome->wait();
    // If the OneShot yields nothing, the caller reports no result, and the ASSERT on `got` below
    // fails.
    if (!result) co_return std::nullopt;
    co_return std::move(*result);
  };
  auto got = run_until_done(io, caller());
  ASSERT_TRUE(got.has_value());
  // A cancelled request still completes normally with this error; the handler's
  // EXPECT_FALSE(error) checks that no exception is raised.
  expect_result(*got, std::unexpected(internal("Response channel closed unexpectedly")));
  EXPECT_EQ(router.pending_count(), 0U);
  // The reply arriving after cancellation finds no entry and adds none.
  router.handle_response(correlation_id, result_response("late"));
  EXPECT_EQ(router.pending_count(), 0U);
}

// Many callers on several threads, answered in whatever order the extension sees them: each
// gets the reply to its own request.
TEST(RouterTest, ConcurrentCallersEachGetTheirOwnReply) {
  // 64 callers on an io_context built with a concurrency hint of 4 and run with 4 as
  // run_until_done's third argument.
  constexpr int kCallers = 64;
  asio::io_context io(4);
  Router router = new_router();
  connect_fake_extension(io, router, std::string(kHandle), [](const Envelope& request) {
    // The reply echoes the request's params, so each result shows which caller it belongs to.
    return std::vector<ResponseMsg>{result_response(request.payload.at("params"))};
  });
  auto results = std::make_shared<std::vector<std::optional<RequestResult>>>(kCallers);
  auto all_done = std::make_shared<agent_async::OneShot<>>();
  // Completions may run on different threads, so the count is atomic. The handler whose fetch_sub
  // returns 1 is the last: after 63 completions the value is 1, and the 64th leaves 0 and fires
  // all_done.
  auto remaining = std::make_shared<std::atomic<int>>(kCallers);
  const auto callers = [&]() -> Task<bool> {
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < kCallers; ++i) {
      asio::co_spawn(executor, router.request(std::string(kHandle), "tool.call", Json{{"caller", i}}),
                     [results, all_done, remaining, i](std::exception_ptr, RequestResult result) {
                       (*results)[static_cast<std::size_t>(i)].emplace(std::move(result));
                       if (remaining->fetch_sub(1) == 1) all_done->fire();
                     });
    }
    co_await all_done->wait();
    co_return true;
  };
  auto finished = run_until_done(io, callers(), 4);
  ASSERT_TRUE(finished.has_value());
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    expect_result((*results)[static_cast<std::size_t>(i)], Json{{"caller", i}});
  }
  EXPECT_EQ(router.pending_count(), 0U);
}

// The dispatch helpers' methods and parameters; neither sets a time limit of its own.
TEST(RouterTest, DispatchHelpersBuildTheirParameters) {
  // `worker` passes no run id, so its params carry no dag_id key. `worker_in_run` passes "dag-7"
  // and adds it. `tool` wraps the input as "arguments".
  enum class Helper { worker, worker_in_run, tool };
  struct Case {
    std::string_view name;
    Helper helper;
    Json payload;
  };
  const Json input{{"text", "hello"}};
  const std::vector<Case> cases = {
      {"WorkerWithoutRun", Helper::worker,
       Json{{"method", "worker.dispatch"}, {"params", {{"input", input}, {"worker_name", "summarise"}}}}},
      {"WorkerInRun", Helper::worker_in_run,
       Json{{"method", "worker.dispatch"},
            {"params", {{"dag_id", "dag-7"}, {"input", input}, {"worker_name", "summarise"}}}}},
      {"Tool", Helper::tool,
       Json{{"method", "tool.call"}, {"params", {{"arguments", input}, {"tool_name", "search"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Router router = new_router();
    auto received = connect_fake_extension(io, router, std::string(kHandle), [](const Envelope&) {
      return std::vector<ResponseMsg>{result_response("done")};
    });
    std::optional<RequestResult> got;
    switch (c.helper) {
      case Helper::worker:
        got = run_until_done(io, router.dispatch_worker_scoped(std::string(kHandle), "summarise", input, std::nullopt));
        break;
      case Helper::worker_in_run:
        got = run_until_done(io, router.dispatch_worker_scoped(std::string(kHandle), "summarise", input, "dag-7"));
        break;
      case Helper::tool:
        got = run_until_done(io, router.dispatch_tool_call(std::string(kHandle), "search", input));
        break;
    }
    // The call finished, and the payload checked next has no timeout_ms key: neither helper sets a
    // limit.
    expect_result(got, Json("done"));
    ASSERT_EQ(received->size(), 1U);
    expect_same_json(received->all().front().payload, c.payload);
  }
}

// A worker call whose caller is told of its reply ends as the awaited call would, on the caller's
// executor, with its pending entry gone and what it held released before the caller is told; a
// call that cannot be sent is refused at once and tells nobody.
TEST(RouterTest, AWorkerCallTheCallerIsToldOfEndsAsAnAwaitedOne) {
  // `silent` ends by the router's 25 ms default. `disconnects` removes the connection from inside
  // the handler. `cancelled_meanwhile` emits on the slot passed to the call. `absent` never
  // connects, so the call is refused on the spot.
  enum class Extension { answers, silent, disconnects, cancelled_meanwhile, absent };
  struct Case {
    std::string_view name;
    Extension extension;
    std::optional<RequestResult> told;
    std::optional<FrameworkError> refused;
  };
  const std::vector<Case> cases = {
      {"Answered", Extension::answers, Json("done"), std::nullopt},
      {"NotAnsweredInTime", Extension::silent,
       RequestResult(std::unexpected(FrameworkError(FrameworkErrorCode::ToolTimeout,
                                                    "Request to '" + std::string(kHandle) + "' timed out after 25ms"))),
       std::nullopt},
      {"Disconnected", Extension::disconnects, RequestResult(std::unexpected(not_connected_error())), std::nullopt},
      {"CancelledThroughTheSlot", Extension::cancelled_meanwhile,
       RequestResult(std::unexpected(internal("Response channel closed unexpectedly"))), std::nullopt},
      {"NeverConnected", Extension::absent, std::nullopt, not_connected_error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // A 25 ms default keeps the silent case short and fixes the "timed out after 25ms" text.
    Router router = new_router(25);
    asio::cancellation_signal cancel;
    if (c.extension != Extension::absent) {
      connect_fake_extension(io, router, std::string(kHandle), [&](const Envelope&) {
        if (c.extension == Extension::disconnects) router.remove_connection(kHandle);
        if (c.extension == Extension::cancelled_meanwhile) cancel.emit(asio::cancellation_type::terminal);
        if (c.extension != Extension::answers) return std::vector<ResponseMsg>{};
        return std::vector<ResponseMsg>{result_response("done")};
      });
    }
    // `held` is handed to the router to keep. The weak_ptr observes when the router lets it go,
    // which the callback checks happened before it ran.
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> held_seen = held;
    std::optional<RequestResult> told;
    bool released_when_told = false;
    // Starts nonzero so that it reads 0 only if the callback recorded it.
    std::size_t pending_when_told = 1;
    auto refused = router.dispatch_worker_scoped_then(
        std::string(kHandle), "summarise", Json::object(), "dag-7", std::move(held),
        [&](RequestResult result) {
          told = std::move(result);
          released_when_told = held_seen.expired();
          pending_when_told = router.pending_count();
          // Stopping the io_context ends run_for as soon as the caller is told, instead of after
          // the full 10 seconds.
          io.stop();
        },
        io.get_executor(), cancel.slot());
    // The refusal is returned directly from the call, with no io run needed.
    EXPECT_EQ(refused, c.refused);
    // A refused call must tell nobody, so io is not run for it at all.
    if (!c.refused) io.run_for(std::chrono::seconds(10));
    if (c.told) {
      expect_result(told, *c.told);
      EXPECT_TRUE(released_when_told);
      EXPECT_EQ(pending_when_told, 0U);
    } else {
      EXPECT_FALSE(told.has_value());
      // Even a refused call does not keep what it was handed.
      EXPECT_TRUE(held_seen.expired());
    }
    EXPECT_EQ(router.pending_count(), 0U);
  }
}

// An outbox made for one test: the router gets it, the test reads what is queued in it, as the
// connection's writer would take it.
struct TestQueue {
  // Shared with the router, which sends into it; the test reads it from the other side.
  std::shared_ptr<ConnectionOutbox> outbox;

  // Defaults to the standard bound; a test passes a small limit to make the router give a
  // connection up.
  TestQueue(Router& router, std::string handle, std::size_t byte_limit = ConnectionOutbox::default_byte_limit())
      : outbox(std::make_shared<ConnectionOutbox>(handle, byte_limit)) {
    router.add_connection(std::move(handle), outbox);
  }

  // Everything queued now.
  std::vector<Envelope> drain() {
    // An open outbox with nothing queued would make next_envelopes wait with nothing to come, so
    // an empty outbox returns at once instead.
    asio::io_context io;
    if (outbox->queued_bytes() == 0) return {};
    auto batch = run_until_done(io, test_support::next_envelopes(*outbox));
    // Either the take yielded nothing, or the outbox has ended; both count as nothing drained.
    if (!batch || !*batch) return {};
    return std::move(**batch);
  }
};

TEST(RouterTest, SendResponseToCarriesTheAnsweredId) {
  Router router = new_router();
  TestQueue queue(router, std::string(kHandle));
  // A response carries the id of the request it answers, not a fresh one.
  auto sent = router.send_response_to(kHandle, "request-17", ResponseMsg{Json{{"ok", true}}, std::nullopt});
  EXPECT_TRUE(sent.has_value());
  const std::vector<Envelope> out = queue.drain();
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].type, "response");
  EXPECT_EQ(out[0].correlation_id, "request-17");
  EXPECT_EQ(out[0].source, "runtime");
  expect_same_json(out[0].payload, Json{{"result", {{"ok", true}}}});
}

TEST(RouterTest, AddingAConnectionAgainKeepsOnlyTheSecondOutbox) {
  Router router = new_router();
  // Adding the same handle twice replaces the first outbox: the count stays at 1, and a send
  // reaches only the second.
  TestQueue first(router, std::string(kHandle));
  TestQueue second(router, std::string(kHandle));
  EXPECT_EQ(router.connection_count(), 1U);
  auto envelope = agent_proto::OutgoingEnvelope::make("runtime", agent_proto::Message(EventMsg{}));
  ASSERT_TRUE(envelope.has_value());
  auto sent = router.send_envelope_to(kHandle, *envelope);
  EXPECT_TRUE(sent.has_value());
  EXPECT_EQ(second.drain().size(), 1U);
  EXPECT_EQ(first.outbox->queued_bytes(), 0U);
}

// Removing a connection closes its outbox, so its writer ends after what is queued; closing every
// connection at shutdown does the same for all of them, and later sends fail.
TEST(RouterTest, RemovingOrClosingConnectionsEndsTheirOutboxes) {
  Router router = new_router();
  TestQueue removed(router, "h-removed");
  TestQueue kept(router, "h-kept");
  // remove_connection closes the removed connection's outbox and leaves the other one open.
  router.remove_connection("h-removed");
  EXPECT_TRUE(removed.outbox->is_closed());
  EXPECT_FALSE(kept.outbox->is_closed());
  // close_connections closes outboxes but keeps them registered: h-kept still counts, yet sends to
  // it fail as a closed outbox.
  router.close_connections();
  EXPECT_TRUE(kept.outbox->is_closed());
  EXPECT_EQ(router.connection_count(), 1U);
  auto sent = router.send_response_to("h-kept", "c-1", ResponseMsg{});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), internal("Failed to write Response to extension 'h-kept'"));
}

// The topic a runtime event is looked up under: the category's name, ".", the event type, all
// lower-cased (Unicode rules included); an extension subscribed under it receives the event.
TEST(RouterTest, BroadcastLooksSubscribersUpByTopic) {
  // `subscription` is the one pattern the extension registers, and `delivered` says whether drain
  // finds exactly one envelope. Topics are lower-cased but subscriptions are not, so an upper-case
  // subscription never matches. The outbound_bus category's topic name has no underscore.
  // "schedule.*" matches "schedule.schedule_fired".
  struct Case {
    std::string_view name;
    EventCategory category;
    std::string event_type;
    std::string subscription;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"Agent", EventCategory::agent, "ping", "agent.ping", true},
      {"Dag", EventCategory::dag, "ping", "dag.ping", true},
      {"Extension", EventCategory::extension, "ping", "extension.ping", true},
      {"Budget", EventCategory::budget, "ping", "budget.ping", true},
      {"Session", EventCategory::session, "ping", "session.ping", true},
      {"Skill", EventCategory::skill, "ping", "skill.ping", true},
      {"Registry", EventCategory::registry, "ping", "registry.ping", true},
      {"Webhook", EventCategory::webhook, "ping", "webhook.ping", true},
      {"OutboundBus", EventCategory::outbound_bus, "ping", "outboundbus.ping", true},
      {"OutboundBusWireTextIsNotTheTopic", EventCategory::outbound_bus, "ping", "outbound_bus.ping", false},
      {"Schedule", EventCategory::schedule, "ping", "schedule.ping", true},
      {"Sandbox", EventCategory::sandbox, "ping", "sandbox.ping", true},
      {"Conversation", EventCategory::conversation, "ping", "conversation.ping", true},
      {"UpperCaseType", EventCategory::dag, "NODE_Started", "dag.node_started", true},
      {"UpperCaseSubscriptionNeverMatches", EventCategory::dag, "node_started", "dag.NODE_STARTED", false},
      {"NonAsciiType", EventCategory::agent, "\xC3\x89TAT_\xC3\x9C", "agent.\xC3\xA9tat_\xC3\xBC", true},
      {"PrefixSubscription", EventCategory::schedule, "Schedule_Fired", "schedule.*", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    registry::Registry registry;
    agent_proto::Capabilities capabilities;
    // Each case registers a single subscription, so a delivery shows that this pattern alone
    // matched.
    capabilities.events_subscribe = {c.subscription};
    ASSERT_TRUE(registry::test_declarations::register_extension(registry, std::string(kHandle), "subscriber",
                                                                capabilities)
                    .has_value());
    // The router is built over this registry, so that broadcast_event can find the subscriber.
    Router router = Router::with_default_timeout(registry, kLongTimeoutMs);
    TestQueue queue(router, std::string(kHandle));
    const EventMsg event{c.category, c.event_type, Json{{"n", 1}}};
    router.broadcast_event(event);
    const std::vector<Envelope> out = queue.drain();
    ASSERT_EQ(out.size(), c.delivered ? 1U : 0U);
    if (!c.delivered) continue;
    EXPECT_EQ(out[0].type, "event");
    EXPECT_EQ(out[0].source, "runtime");
    EXPECT_TRUE(agent_proto::test_support::is_uuid_v4_text(out[0].correlation_id));
    // The event's payload is its message's own type-and-payload encoding, unchanged.
    expect_same_json(out[0].payload, agent_proto::Message(event).to_type_and_payload().payload);
  }
}

// Subscribers without a connection, or whose outbox has ended, are skipped; a subscriber that
// stopped reading is given up as a slow consumer without holding up the others, which all get the
// one envelope of each broadcast. An event nobody subscribed to sends nothing.
TEST(RouterTest, BroadcastSkipsUnreachableSubscribersAndNeverWaitsForASlowOne) {
  // All five handles subscribe to "dag.*". The first has no outbox, the second has a closed one, c
  // and d read normally, and the last has a 300-byte bound it never drains.
  registry::Registry registry;
  agent_proto::Capabilities capabilities;
  capabilities.events_subscribe = {"dag.*"};
  for (const std::string handle : {"h-a-unconnected", "h-b-closed", "h-c", "h-d", "h-e-slow"}) {
    ASSERT_TRUE(
        registry::test_declarations::register_extension(registry, handle, "ext-" + handle, capabilities).has_value());
  }
  Router router = Router::with_default_timeout(registry, kLongTimeoutMs);
  TestQueue closed(router, "h-b-closed");
  // Closed before any broadcast, so this subscriber is skipped from the first event on.
  closed.outbox->close();
  TestQueue c(router, "h-c");
  TestQueue d(router, "h-d");
  // Room for about three events: the slow subscriber never takes any.
  TestQueue slow(router, "h-e-slow", 300);
  int closer_calls = 0;
  slow.outbox->set_closer([&closer_calls] { ++closer_calls; });
  constexpr int kEvents = 20;
  for (int i = 0; i < kEvents; ++i) router.broadcast_event(EventMsg{EventCategory::dag, "dag_started", Json(i)});
  // This topic, "agent.dag_started", does not match "dag.*", so c and d still end with exactly 20
  // events.
  router.broadcast_event(EventMsg{EventCategory::agent, "dag_started", Json(-1)});
  const std::vector<Envelope> to_c = c.drain();
  const std::vector<Envelope> to_d = d.drain();
  ASSERT_EQ(to_c.size(), static_cast<std::size_t>(kEvents));
  ASSERT_EQ(to_d.size(), static_cast<std::size_t>(kEvents));
  // Every subscriber gets the same envelope for a broadcast, so the correlation ids agree.
  EXPECT_EQ(to_c[0].correlation_id, to_d[0].correlation_id);
  expect_same_json(to_c[0].payload, Json{{"category", "dag"}, {"data", 0}, {"event_type", "dag_started"}});
  expect_same_json(to_d.back().payload, Json{{"category", "dag"}, {"data", kEvents - 1}, {"event_type", "dag_started"}});
  // The slow subscriber's queue passed its 300 bytes: it was given up, its queue was emptied, and
  // its closer ran once, while c and d still got all 20 events.
  EXPECT_TRUE(slow.outbox->was_given_up());
  EXPECT_EQ(slow.outbox->queued_bytes(), 0U);
  EXPECT_EQ(closer_calls, 1);
}

// A broadcast with a handle filter goes to the subscribers the filter keeps, each asked once; an
// empty filter keeps every subscriber.
TEST(RouterTest, BroadcastGoesToTheSubscribersTheFilterKeeps) {
  registry::Registry registry;
  agent_proto::Capabilities capabilities;
  capabilities.events_subscribe = {"dag.*"};
  for (const std::string handle : {"h-kept", "h-dropped"}) {
    ASSERT_TRUE(
        registry::test_declarations::register_extension(registry, handle, "ext-" + handle, capabilities).has_value());
  }
  Router router = Router::with_default_timeout(registry, kLongTimeoutMs);
  TestQueue kept(router, "h-kept");
  TestQueue dropped(router, "h-dropped");
  std::vector<std::string> asked;
  // Records each handle the router asks about. The list is sorted before comparing because the
  // order in which subscribers are asked is not fixed.
  const HandleFilter only_kept = [&asked](std::string_view handle) {
    asked.emplace_back(handle);
    return handle == "h-kept";
  };
  router.broadcast_event(EventMsg{EventCategory::dag, "dag_started", Json(1)}, only_kept);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"h-dropped", "h-kept"}));
  EXPECT_EQ(kept.drain().size(), 1U);
  EXPECT_EQ(dropped.drain().size(), 0U);
  // An empty HandleFilter keeps every subscriber, so both outboxes get this event.
  router.broadcast_event(EventMsg{EventCategory::dag, "dag_started", Json(2)}, HandleFilter());
  EXPECT_EQ(kept.drain().size(), 1U);
  EXPECT_EQ(dropped.drain().size(), 1U);
}

// The extension at the other end: echoes each request's params, or fails a "fail" request with
// an error of its own.
Task<void> serve_socket(agent_proto::codec::UnixStream& socket) {
  // Serves until a read fails, for example when the runtime end closes.
  for (;;) {
    auto request = co_await agent_proto::codec::read_envelope(socket);
    if (!request) co_return;
    // Every request payload carries "method"; a "fail" method gets extension_error back, and any
    // other method gets its params echoed.
    const Json& method = request->payload.at("method");
    ResponseMsg response = method == "fail" ? ResponseMsg{std::nullopt, extension_error()}
                                            : result_response(Json{{"echo", request->payload.at("params")}});
    // The reply is built from the request, so it answers under the request's correlation id, with
    // source "client".
    const Envelope reply = Envelope::respond(*request, "client", agent_proto::Message(std::move(response)));
    auto written = co_await agent_proto::codec::write_envelope(socket, reply);
    // A failed write ends the extension side.
    if (!written) co_return;
  }
}

// Requests and replies through real frames on a Unix socket pair, many in flight at once: each
// caller gets its own reply, and an extension's error crosses the wire unchanged.
TEST(RouterTest, RoundTripsOverAUnixSocketPair) {
  constexpr int kCallers = 16;
  asio::io_context io;
  agent_proto::codec::UnixStream runtime_end(io);
  agent_proto::codec::UnixStream extension_end(io);
  // Joins the two ends: the router's writer and reader use runtime_end, and serve_socket answers
  // on extension_end.
  asio::local::connect_pair(runtime_end, extension_end);
  Router router = new_router();
  auto outbox = std::make_shared<ConnectionOutbox>(std::string(kHandle), ConnectionOutbox::default_byte_limit());
  router.add_connection(std::string(kHandle), outbox);
  // Three tasks share this io_context: a writer given the outbox, a reader given the router, and
  // the extension side. LogCompletion labels each task's completion.
  asio::co_spawn(io, test_support::write_frames(runtime_end, outbox), agent_async::LogCompletion{"writer"});
  asio::co_spawn(io, test_support::read_responses(runtime_end, router), agent_async::LogCompletion{"reader"});
  asio::co_spawn(io, serve_socket(extension_end), agent_async::LogCompletion{"socket extension"});

  // There are 17 slots: slots 0 to 15 hold echo calls, and slot 16 holds the one "fail" call.
  auto results = std::make_shared<std::vector<std::optional<RequestResult>>>(kCallers + 1);
  auto all_done = std::make_shared<agent_async::OneShot<>>();
  // Each completion decrements the count; the one that brings it to 0 fires all_done.
  auto remaining = std::make_shared<int>(kCallers + 1);
  const auto callers = [&]() -> Task<bool> {
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i <= kCallers; ++i) {
      // Only the last caller, at i == 16, asks for "fail", so exactly one reply comes back as an
      // error.
      const std::string method = i == kCallers ? "fail" : "tool.call";
      asio::co_spawn(executor, router.request(std::string(kHandle), method, Json{{"caller", i}}),
                     [results, all_done, remaining, i](std::exception_ptr, RequestResult result) {
                       (*results)[static_cast<std::size_t>(i)].emplace(std::move(result));
                       if (--*remaining == 0) all_done->fire();
                     });
    }
    co_await all_done->wait();
    co_return true;
  };
  ASSERT_TRUE(run_until_done(io, callers()).has_value());
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    expect_result((*results)[static_cast<std::size_t>(i)], Json{{"echo", {{"caller", i}}}});
  }
  // The error that crossed the wire compares equal to the one sent, with every field set.
  expect_result((*results)[kCallers], std::unexpected(extension_error()));
  EXPECT_EQ(router.pending_count(), 0U);
}

}  // namespace
}  // namespace agent_runtime::router
