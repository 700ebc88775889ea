/*
 * Serves session storage from an extension by sending each operation as a request through the
 * router to the extension id given at construction. Save and delete send the session or its id and
 * take any successful answer as done without reading it; load and list expect an object answer
 * with a "session" or "sessions" member and parse it with the session model's readers. Router
 * errors pass through unchanged; a missing member is a SESSION_STORAGE_ERROR, an unparsable
 * session is SESSION_CORRUPTED, and an unparsable list is a SESSION_STORAGE_ERROR.
 */
#include "agent_runtime/sessions/remote_session_storage.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent_sessions/model/session_json.hpp"

namespace agent_runtime::sessions {
namespace {

using agent_proto::FrameworkError;
using agent_proto::FrameworkErrorCode;
using agent_proto::Json;
using agent_sessions::model::Session;
using agent_sessions::model::SessionMeta;
using agent_sessions::storage::StoreResult;

// These are the method names the extension must answer; kList and kLoad also name the method in
// the missing-field errors.
constexpr std::string_view kList = "session_storage.list";
constexpr std::string_view kLoad = "session_storage.load";
constexpr std::string_view kSave = "session_storage.save";
constexpr std::string_view kDelete = "session_storage.delete";

FrameworkError missing_field(std::string_view method, std::string_view field) {
  return FrameworkError(FrameworkErrorCode::SessionStorageError, "Remote " + std::string(method) +
                                                                     " response missing '" + std::string(field) +
                                                                     "' field");
}

FrameworkError invalid_sessions_list(std::string_view reason) {
  return FrameworkError(FrameworkErrorCode::SessionStorageError,
                        "Remote session_storage.list returned invalid sessions list: " + std::string(reason));
}

FrameworkError invalid_session(std::string_view reason) {
  return FrameworkError(FrameworkErrorCode::SessionCorrupted,
                        "Remote session_storage.load returned invalid session: " + std::string(reason));
}

// The member `field` of an answer, or none when the answer is not an object or lacks it.
const Json* member_of(const Json& result, std::string_view field) {
  if (!result.is_object()) return nullptr;
  const auto found = result.find(field);
  return found == result.end() ? nullptr : &*found;
}

Json id_params(std::string id) {
  // Load and delete both send {"id": id} as their parameters.
  Json params(Json::value_t::object);
  params["id"] = std::move(id);
  return params;
}

}  // namespace

RemoteSessionStorage::RemoteSessionStorage(std::string extension_id, router::Router router)
    : extension_id_(std::move(extension_id)), router_(std::move(router)) {}

StoreResult<void> RemoteSessionStorage::save(const Session& session) {
  Json params(Json::value_t::object);
  params["session"] = agent_sessions::model::session_to_json(session);
  // The whole session goes as JSON under "session"; the body of the answer is not read.
  auto answered = co_await router_.request(extension_id_, std::string(kSave), std::move(params));
  if (!answered) co_return std::unexpected(std::move(answered).error());
  co_return std::expected<void, FrameworkError>{};
}

StoreResult<Session> RemoteSessionStorage::load(std::string id) {
  auto answered = co_await router_.request(extension_id_, std::string(kLoad), id_params(std::move(id)));
  if (!answered) co_return std::unexpected(std::move(answered).error());
  const Json* member = member_of(*answered, "session");
  // A non-object answer and an object without "session" give the same error, for example "Remote
  // session_storage.load response missing 'session' field".
  if (member == nullptr) co_return std::unexpected(missing_field(kLoad, "session"));
  auto session = agent_sessions::model::read_session_value(*member);
  if (!session) co_return std::unexpected(invalid_session(session.error().text()));
  co_return std::move(*session);
}

StoreResult<std::vector<SessionMeta>> RemoteSessionStorage::list() {
  // List sends a default-constructed Json as its parameters rather than an object.
  auto answered = co_await router_.request(extension_id_, std::string(kList), Json());
  if (!answered) co_return std::unexpected(std::move(answered).error());
  const Json* member = member_of(*answered, "sessions");
  if (member == nullptr) co_return std::unexpected(missing_field(kList, "sessions"));
  auto summaries = agent_sessions::model::read_meta_list(*member);
  if (!summaries) co_return std::unexpected(invalid_sessions_list(summaries.error().text()));
  co_return std::move(*summaries);
}

StoreResult<void> RemoteSessionStorage::remove(std::string id) {
  // Success means only that the router answered without error; whether the session existed is left
  // to the extension.
  auto answered = co_await router_.request(extension_id_, std::string(kDelete), id_params(std::move(id)));
  if (!answered) co_return std::unexpected(std::move(answered).error());
  co_return std::expected<void, FrameworkError>{};
}

}  // namespace agent_runtime::sessions
