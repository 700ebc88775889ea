// The remote session store through the real router, with a scripted extension that drains its
// connection's queue and answers through the router: the requests it is sent, the answers it
// accepts, the malformed answers it refuses with their codes and texts, and the errors of the
// request path passed on unchanged.

#include "agent_runtime/sessions/remote_session_storage.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <tuple>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent_proto/json/exact_equal.hpp"
#include "agent_sessions/model/session_json.hpp"
#include "support/fake_extension.hpp"
#include "support/sources.hpp"
#include "support/sessions.hpp"

namespace agent_runtime::sessions {
namespace {

namespace asio = boost::asio;
using agent_proto::Envelope;
using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_proto::ResponseMsg;
using agent_proto::test_support::parsed;
using agent_sessions::model::Session;
using agent_sessions::model::SessionMeta;
using agent_sessions::test_support::at;
using agent_sessions::test_support::chain_session;
using test_support::connect_fake_extension;
using test_support::Received;
using test_support::result_response;
using test_support::run_until_done;

// The handle the fake extension is connected under and the one every store built by `store()`
// addresses; each `connect` builds a fresh router, so the same handle is reused from case to case.
constexpr std::string_view kHandle = "0b7d3c1e-5f2a-4e8b-9c6d-1a2b3c4d5e6f";
// 300000 ms is five minutes, long enough that no case except the one that sets 30 ms can see the
// router time out.
constexpr std::uint64_t kLongTimeoutMs = 300000;

// Builds an error from a code and a message only, with no details set here, for comparing against
// what the store returns.
FrameworkError store_error(FrameworkErrorCode code, std::string message) { return FrameworkError(code, std::move(message)); }

// Compares the whole error, details included, and prints both debug forms on a mismatch so the
// differing field can be seen.
void expect_same_error(const FrameworkError& actual, const FrameworkError& expected) {
  EXPECT_EQ(actual, expected) << actual.debug_string() << "\n != " << expected.debug_string();
}

// An extension that serves sessions over a real router: each request envelope is answered with
// what `answer` gives for it.
class RemoteStoreTest : public testing::Test {
 protected:
  // Replaces any earlier router and record of requests, so each call, including each pass of a
  // looped case, starts with an empty registry, no pending requests and a new extension
  // connection.
  void connect(test_support::Answer answer, std::uint64_t default_timeout_ms = kLongTimeoutMs) {
    router_ = router::Router::with_default_timeout(registry::Registry(), default_timeout_ms);
    received_ = connect_fake_extension(io_, *router_, std::string(kHandle), std::move(answer));
  }

  // Every request answered with the same response.
  void connect_answering(ResponseMsg response) {
    // The response is captured by value so the answer outlives the argument it was built from.
    connect([response](const Envelope&) { return std::vector<ResponseMsg>{response}; });
  }

  // Builds a new store on the current router for each call. `connect` must have run first, since
  // `*router_` is read here.
  RemoteSessionStorage store() const { return RemoteSessionStorage(std::string(kHandle), *router_); }

  // The outcome of one store call; a call that does not finish in time fails the test and
  // reads as an error no store makes.
  template <class T>
  std::expected<T, FrameworkError> run(agent_async::Task<std::expected<T, FrameworkError>> task) {
    // `run_until_done` drives `io_`. An unfinished call becomes an InternalError with a text no
    // store produces, so the following error comparison fails instead of the test hanging.
    auto done = run_until_done(io_, std::move(task));
    if (!done) return std::unexpected(store_error(FrameworkErrorCode::InternalError, "the store call did not finish"));
    return std::move(*done);
  }

  // The method and params of the only request the extension received.
  std::pair<std::string, Json> only_request() const {
    const std::vector<Envelope> sent = received_->all();
    // Any other count adds a failure and returns an empty method and null params, which then fail
    // the caller's method checks.
    if (sent.size() != 1) {
      ADD_FAILURE() << "expected one request, got " << sent.size();
      return {};
    }
    EXPECT_EQ(sent[0].type, "request");
    const Json& payload = sent[0].payload;
    // The store must leave the limit to the router's default; the RouterTimeout case below depends
    // on that default applying.
    EXPECT_FALSE(payload.contains("timeout_ms")) << payload.dump();
    // A missing member reads as an empty method or null params; the listing check below relies on
    // null meaning no params were sent.
    return {payload.value("method", std::string()), payload.value("params", Json())};
  }

  // Declared first, so it is destroyed after the router and the record of requests.
  asio::io_context io_;
  std::optional<router::Router> router_;
  std::shared_ptr<Received> received_;
};

// The listing puts "b" before "a" and gives "a" an unknown member; the load answer carries the id
// "other-id" although "requested" is asked for.
TEST_F(RemoteStoreTest, ListAndLoadReadTheAnswerAsSent) {
  const Session session = chain_session("other-id", 3);
  const std::string listing = R"({"sessions": [
      {"id": "b", "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-02T00:00:00Z",
       "active_branch": "n1", "node_count": 2, "checkpoint_count": 0},
      {"id": "a", "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z",
       "active_branch": null, "node_count": 0, "checkpoint_count": 1, "extra": true}]})";
  // Captures `listing` and `session` by reference; both outlive every call run in this test.
  connect([&](const Envelope& request) {
    // Any method other than the listing gets the load answer.
    if (request.payload.value("method", "") == "session_storage.list") {
      return std::vector<ResponseMsg>{result_response(parsed(listing))};
    }
    Json result(Json::value_t::object);
    result["session"] = agent_sessions::model::session_to_json(session);
    return std::vector<ResponseMsg>{result_response(result)};
  });

  auto listed = run(store().list());
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  // Passed on in the order sent, not sorted.
  const std::vector<SessionMeta> expected = {
      {"b", at("2025-01-01T00:00:00Z"), at("2025-01-02T00:00:00Z"), "n1", 2, 0},
      {"a", at("2025-01-01T00:00:00Z"), at("2025-01-01T00:00:00Z"), std::nullopt, 0, 1},
  };
  // The unknown "extra" member is dropped, and a null active_branch reads as none.
  EXPECT_EQ(*listed, expected);

  // The session comes back whatever id it carries.
  auto loaded = run(store().load("requested"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, session);
}

TEST_F(RemoteStoreTest, AnEmptyListingIsEmpty) {
  connect_answering(result_response(parsed(R"({"sessions": []})")));
  auto listed = run(store().list());
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_TRUE(listed->empty());
}

// A listing or a load whose result lacks its member is a storage error. A session that is present
// but does not parse is SessionCorrupted, while a bad listing stays a storage error. The parser's
// own text follows the fixed prefix.
TEST_F(RemoteStoreTest, MalformedAnswersAreRefusedWithTheirCodeAndText) {
  enum class Operation { list, load };
  struct Case {
    std::string_view name;
    Operation operation;
    std::optional<std::string_view> result;  // none: a response without a result
    FrameworkError expected;
  };
  constexpr auto kStorage = FrameworkErrorCode::SessionStorageError;
  constexpr auto kCorrupted = FrameworkErrorCode::SessionCorrupted;
  const std::string missing_sessions = "Remote session_storage.list response missing 'sessions' field";
  const std::string invalid_list = "Remote session_storage.list returned invalid sessions list: ";
  const std::string missing_session = "Remote session_storage.load response missing 'session' field";
  const std::string invalid_session = "Remote session_storage.load returned invalid session: ";
  const std::string one_summary =
      R"({"id": "a", "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z",
          "node_count": 1, "checkpoint_count": 0})";
  const std::string no_node_count =
      R"({"id": "b", "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z",
          "checkpoint_count": 0})";
  // The first element is valid and the second lacks node_count, so one bad element fails the whole
  // listing rather than being skipped.
  const std::string list_with_bad_element = R"({"sessions": [)" + one_summary + ", " + no_node_count + "]}";
  const std::vector<Case> cases = {
      {"ListEmptyObject", Operation::list, "{}", store_error(kStorage, missing_sessions)},
      {"ListNoResult", Operation::list, std::nullopt, store_error(kStorage, missing_sessions)},
      {"ListArrayResult", Operation::list, "[]", store_error(kStorage, missing_sessions)},
      {"ListTextResult", Operation::list, R"("sessions")", store_error(kStorage, missing_sessions)},
      {"ListOtherMember", Operation::list, R"({"session": []})", store_error(kStorage, missing_sessions)},
      {"ListSessionsObject", Operation::list, R"({"sessions": {}})",
       store_error(kStorage, invalid_list + "invalid type: map, expected a sequence")},
      {"ListSessionsNull", Operation::list, R"({"sessions": null})",
       store_error(kStorage, invalid_list + "invalid type: null, expected a sequence")},
      {"ListElementNotAnObject", Operation::list, R"({"sessions": [1]})",
       store_error(kStorage, invalid_list + "invalid type: integer `1`, expected struct SessionMeta")},
      {"ListOneElementWithoutNodeCount", Operation::list, list_with_bad_element,
       store_error(kStorage, invalid_list + "missing field `node_count`")},
      {"ListNegativeCount", Operation::list,
       R"({"sessions": [{"id": "a", "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-01-01T00:00:00Z",
                         "node_count": -1, "checkpoint_count": 0}]})",
       store_error(kStorage, invalid_list + "invalid type: integer `-1`, expected u64")},
      {"LoadEmptyObject", Operation::load, "{}", store_error(kStorage, missing_session)},
      {"LoadNoResult", Operation::load, std::nullopt, store_error(kStorage, missing_session)},
      {"LoadTextResult", Operation::load, R"("session")", store_error(kStorage, missing_session)},
      {"LoadSessionNull", Operation::load, R"({"session": null})",
       store_error(kCorrupted, invalid_session + "invalid type: null, expected struct Session")},
      {"LoadSessionNotAnObject", Operation::load, R"({"session": [1, 2]})",
       store_error(kCorrupted, invalid_session + "invalid type: sequence, expected struct Session")},
      {"LoadSessionWithoutTimes", Operation::load, R"({"session": {"id": "a"}})",
       store_error(kCorrupted, invalid_session + "missing field `created_at`")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseMsg response;
    // With no result given, the response carries neither a result nor an error.
    if (c.result) response.result = parsed(*c.result);
    connect_answering(response);
    std::optional<FrameworkError> failure;
    if (c.operation == Operation::list) {
      auto listed = run(store().list());
      if (!listed) failure = listed.error();
    } else {
      auto loaded = run(store().load("a"));
      if (!loaded) failure = loaded.error();
    }
    // A call that succeeded leaves `failure` empty and stops the case here.
    ASSERT_TRUE(failure.has_value());
    expect_same_error(*failure, c.expected);
  }
}

// Save and delete ignore what the result holds: no result, null, an empty object, false or a
// string all count as success.
TEST_F(RemoteStoreTest, AnyAnswerToSaveAndDeleteIsSuccess) {
  const std::vector<std::optional<std::string_view>> results = {std::nullopt, "null", "{}", "false", R"("no")"};
  for (const auto& result : results) {
    // Cases without a result are traced as "no result".
    SCOPED_TRACE(result.value_or("no result"));
    ResponseMsg response;
    if (result) response.result = parsed(*result);
    connect_answering(response);
    auto saved = run(store().save(chain_session("s", 1)));
    EXPECT_TRUE(saved.has_value()) << saved.error().text();
    auto removed = run(store().remove("s"));
    EXPECT_TRUE(removed.has_value()) << removed.error().text();
  }
}

// The error of the extension's Response, and the router's own failures, reach the caller of
// every operation unchanged.
TEST_F(RemoteStoreTest, ErrorsOfTheRequestPathArePassedOnUnchanged) {
  // Details and the retryable flag are set so that the comparisons show the extension's error
  // reaching the caller whole rather than rebuilt from its code and message.
  FrameworkError not_found = store_error(FrameworkErrorCode::SessionNotFound, "no such session here");
  not_found.details = parsed(R"({"id": "a", "shard": 3})");
  not_found.retryable = true;
  const std::string handle(kHandle);
  struct Case {
    std::string_view name;
    bool connected;
    std::uint64_t default_timeout_ms;
    std::optional<ResponseMsg> response;  // none: the extension stays silent
    FrameworkError expected;
  };
  // An error wins even beside a valid listing. With a 30 ms default and a silent extension, the
  // router's ToolTimeout names the handle and "30ms". With the connection removed, every call
  // fails at once with InternalError.
  const std::vector<Case> cases = {
      {"ExtensionError", true, kLongTimeoutMs, ResponseMsg{std::nullopt, not_found}, not_found},
      {"ExtensionErrorBesideAResult", true, kLongTimeoutMs, ResponseMsg{parsed(R"({"sessions": []})"), not_found},
       not_found},
      {"RouterTimeout", true, 30, std::nullopt,
       store_error(FrameworkErrorCode::ToolTimeout, "Request to '" + handle + "' timed out after 30ms")},
      {"NotConnected", false, kLongTimeoutMs, std::nullopt,
       store_error(FrameworkErrorCode::InternalError, "Extension '" + handle + "' is not connected")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied so the answer the lambda owns does not depend on the case vector.
    const auto response = c.response;
    connect(
        [response](const Envelope&) {
          return response ? std::vector<ResponseMsg>{*response} : std::vector<ResponseMsg>{};
        },
        c.default_timeout_ms);
    // Removed after `connect`, so the router has no connection under the handle when the calls are
    // made.
    if (!c.connected) router_->remove_connection(kHandle);
    auto listed = run(store().list());
    ASSERT_FALSE(listed.has_value());
    expect_same_error(listed.error(), c.expected);
    auto loaded = run(store().load("a"));
    ASSERT_FALSE(loaded.has_value());
    expect_same_error(loaded.error(), c.expected);
    auto saved = run(store().save(chain_session("a", 1)));
    ASSERT_FALSE(saved.has_value());
    expect_same_error(saved.error(), c.expected);
    auto removed = run(store().remove("a"));
    ASSERT_FALSE(removed.has_value());
    expect_same_error(removed.error(), c.expected);
    // After a timeout, an error answer or a refused send, no request is left waiting in the
    // router.
    EXPECT_EQ(router_->pending_count(), 0U);
  }
}

// Each operation is one request with its method and parameters, under the router's default time
// limit; ids go out exactly as given, also those the file store refuses.
TEST_F(RemoteStoreTest, SendsOneRequestPerOperationWithIdsUnchanged) {
  // The empty id, path-like ids, an id with an embedded NUL byte (the length 8 keeps "byte" after
  // it) and non-ASCII text must all reach the extension unchanged.
  const std::vector<std::string> ids = {"", "a/b", "..", "back\\slash", std::string("nul\0byte", 8), "é 🙂"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    // A null result is success for delete. The load below fails for lack of a 'session' member,
    // but its request is still inspected.
    connect_answering(result_response(Json()));
    ASSERT_TRUE(run(store().remove(id)).has_value());
    auto [method, params] = only_request();
    EXPECT_EQ(method, "session_storage.delete");
    Json expected(Json::value_t::object);
    expected["id"] = id;
    // The params must be exactly an object holding only the id, as given.
    EXPECT_TRUE(agent_proto::json::exact_equal(params, expected)) << params.dump();

    connect_answering(result_response(Json()));
    auto loaded = run(store().load(id));
    ASSERT_FALSE(loaded.has_value());
    // Reassigns the bindings made above for the load's request.
    std::tie(method, params) = only_request();
    EXPECT_EQ(method, "session_storage.load");
    EXPECT_TRUE(agent_proto::json::exact_equal(params, expected)) << params.dump();
  }

  // A listing sends no params at all, which `only_request` reads as null.
  connect_answering(result_response(parsed(R"({"sessions": []})")));
  ASSERT_TRUE(run(store().list()).has_value());
  const auto [method, params] = only_request();
  EXPECT_EQ(method, "session_storage.list");
  EXPECT_TRUE(params.is_null()) << params.dump();
}

// The saved session is the payload form: every object's members in name order, at every depth,
// and absent optional members left out.
TEST_F(RemoteStoreTest, SavesTheSessionWithMembersSortedAtEveryDepth) {
  // A slash in the id and a checkpoint make sure both appear in the payload as given.
  Session session = chain_session("s/1", 2);
  session.checkpoints.emplace("cp", "n0");
  connect_answering(result_response(Json()));
  ASSERT_TRUE(run(store().save(session)).has_value());
  const auto [method, params] = only_request();
  EXPECT_EQ(method, "session_storage.save");
  // Members are sorted by name in every nested object; no member for an absent optional appears;
  // times keep their fractional digits as stored, e.g. ".120Z".
  const std::string expected =
      R"({"session":{"active_branch":"n1","checkpoints":{"cp":"n0"},"created_at":"2025-01-02T03:04:05Z",)"
      R"("id":"s/1","nodes":{)"
      R"("n0":{"content":[{"text":"hello 0","type":"text"}],"id":"n0",)"
      R"("metadata":{"timestamp":"2025-01-02T03:04:05Z"},"role":"user"},)"
      R"("n1":{"content":[{"text":"hello 1","type":"text"}],"id":"n1",)"
      R"("metadata":{"model":"model-x","timestamp":"2025-01-02T03:04:05.001Z",)"
      R"("usage":{"cache_read_tokens":0,"cache_write_tokens":0,"cost_usd":0.0025,"tokens_in":10,)"
      R"("tokens_out":20}},"parent_id":"n0","role":"assistant"}},)"
      R"("root_id":"n0","updated_at":"2025-01-02T03:04:05.120Z"}})";
  // Comparing the text rather than values also checks member order and the form of each number.
  EXPECT_EQ(params.dump(), expected);
  // Reading the payload back must give the same session, so the sorted form loses nothing.
  auto read_back = agent_sessions::model::read_session_value(params.at("session"));
  ASSERT_TRUE(read_back.has_value()) << read_back.error().text();
  EXPECT_EQ(*read_back, session);
}

}  // namespace
}  // namespace agent_runtime::sessions
