#pragma once

// A runtime that serves the session requests over its socket from one of the three kinds of
// session store: session files in a temporary directory, the store of a stand-in extension that
// declared session storage (it keeps sessions in memory and can be told to refuse saves of some
// ids), or an SQLite database whose storage a test may wrap. A client is registered; the events
// of category "session" are read back from the telemetry ring.

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_proto/encoding/codec.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_runtime/server/runtime_server.hpp"
#include "agent_runtime/sessions/session_manager.hpp"
#include "agent_sessions/model/session_json.hpp"
#include "agent_sessions/model/session_meta.hpp"
#include "support/server_for_tests.hpp"
#include "support/socket_runtime.hpp"
#include "support/stand_in_extension.hpp"
#include "support/temp_dir.hpp"
#include "support/test_databases.hpp"

namespace agent_runtime::test_support {

enum class SessionStoreKind { file, remote, sqlite };

inline std::string store_kind_name(SessionStoreKind kind) {
  switch (kind) {
    case SessionStoreKind::file:
      return "File";
    case SessionStoreKind::remote:
      return "Remote";
    case SessionStoreKind::sqlite:
      return "Sqlite";
  }
  return "Unknown";
}

// The session store of the stand-in extension: sessions as JSON values by id.
class StandInSessionStore {
 public:
  // Saves of these ids fail with SESSION_STORAGE_ERROR "read-only session".
  void refuse_saves_of(std::string id) {
    std::lock_guard lock(mutex_);
    read_only_.insert(std::move(id));
  }

  ScriptedReply answer(const agent_proto::RequestMsg& request) {
    std::lock_guard lock(mutex_);
    const agent_proto::Json& params = request.params;
    if (request.method == "session_storage.save") {
      const agent_proto::Json& session = params.at("session");
      const std::string id = session.at("id").get<std::string>();
      if (read_only_.contains(id))
        return error(agent_proto::FrameworkErrorCode::SessionStorageError, "read-only session");
      sessions_[id] = session;
      return ScriptedReply::result(agent_proto::Json::object());
    }
    if (request.method == "session_storage.load") {
      const std::string id = params.at("id").get<std::string>();
      const auto found = sessions_.find(id);
      if (found == sessions_.end()) return not_found(id);
      return ScriptedReply::result(agent_proto::Json{{"session", found->second}});
    }
    if (request.method == "session_storage.delete") {
      const std::string id = params.at("id").get<std::string>();
      if (sessions_.erase(id) == 0) return not_found(id);
      return ScriptedReply::result(agent_proto::Json::object());
    }
    if (request.method == "session_storage.list") {
      std::vector<agent_sessions::model::SessionMeta> list;
      for (const auto& [id, value] : sessions_) {
        list.push_back(agent_sessions::model::summary_of(*agent_sessions::model::read_session_value(value)));
      }
      return ScriptedReply::result(agent_proto::Json{{"sessions", agent_sessions::model::meta_list_to_json(list)}});
    }
    return error(agent_proto::FrameworkErrorCode::InternalError, "unexpected " + request.method);
  }

 private:
  static ScriptedReply error(agent_proto::FrameworkErrorCode code, std::string message) {
    return ScriptedReply::error(agent_proto::encoding::to_json(agent_proto::FrameworkError(code, std::move(message))));
  }
  static ScriptedReply not_found(const std::string& id) {
    return error(agent_proto::FrameworkErrorCode::SessionNotFound, "Session '" + id + "' not found");
  }

  std::mutex mutex_;
  std::map<std::string, agent_proto::Json> sessions_;
  std::set<std::string> read_only_;
};

class SessionRuntime {
 public:
  // Changes a server before it starts: the database's storage is handed in.
  using Arrange =
      std::function<server::RuntimeServer(server::RuntimeServer, const std::shared_ptr<agent_storage::Storage>&)>;

  // A runtime over a store of `kind` on two threads. For the database, `wrap` may replace the
  // opened storage (to delay or watch its calls) and `arrange` may change the server further.
  explicit SessionRuntime(
      SessionStoreKind kind, config::RuntimeConfig config = ServerBuilder::base_config(),
      std::function<std::shared_ptr<agent_storage::Storage>(std::shared_ptr<agent_storage::Storage>)> wrap = {},
      Arrange arrange = {})
      : kind_(kind) {
    config.session.directory = (dir_.path() / "sessions").string();
    server::RuntimeServer server = builder_.build(std::move(config));
    if (kind == SessionStoreKind::sqlite) {
      storage_ = database_.open_storage();
      org_ = run_task(storage_->default_org_id())->value();
      std::shared_ptr<agent_storage::Storage> used = wrap ? wrap(storage_) : storage_;
      server = std::move(server)
                   .with_session_manager(sessions::SessionManager::with_db(used, org_))
                   .with_default_org_id(org_);
    }
    if (arrange) server = arrange(std::move(server), storage_);
    runtime_.emplace(std::move(server), 2);
    if (kind == SessionStoreKind::remote) {
      extension_.emplace(runtime_->socket_path(), "session-store", agent_proto::Json{{"session_storage", true}},
                         [this](const agent_proto::RequestMsg& request) { return store_.answer(request); });
    }
    client_.emplace(runtime_->socket_path());
    EXPECT_TRUE(client_->register_client("client"));
  }

  SessionStoreKind kind() const { return kind_; }
  StandInExtension& client() { return *client_; }
  StandInSessionStore& stand_in_store() { return store_; }
  const server::RuntimeServer& server() const { return runtime_->server(); }
  const std::shared_ptr<agent_storage::Storage>& storage() const { return storage_; }
  const std::string& default_org() const { return org_; }
  const std::filesystem::path& socket_path() const { return runtime_->socket_path(); }
  ServerBuilder& builder() { return builder_; }

  // The Response to `method`; INTERNAL_ERROR "no answer" when the stream ends first.
  agent_proto::ResponseMsg call(std::string_view method, const agent_proto::Json& params) {
    auto response = client_->call(method, params);
    if (response) return std::move(*response);
    agent_proto::ResponseMsg none;
    none.error = agent_proto::FrameworkError(agent_proto::FrameworkErrorCode::InternalError, "no answer");
    return none;
  }

  // Every event of category "session" so far, oldest first, as "{name} {compact payload}".
  std::vector<std::string> session_events() const {
    std::vector<std::string> events;
    for (const auto& stamped : runtime_->server().telemetry().recent()) {
      if (stamped.event.category != agent_proto::EventCategory::session) continue;
      events.push_back(stamped.event.event_type + " " + agent_proto::json::dump(stamped.event.data));
    }
    return events;
  }

 private:
  SessionStoreKind kind_;
  agent_sessions::test_support::TempDir dir_;
  ServerBuilder builder_;
  SqliteTestDatabase database_{builder_.blocking()};
  std::shared_ptr<agent_storage::Storage> storage_;
  std::string org_;
  StandInSessionStore store_;
  std::optional<SocketRuntime> runtime_;
  std::optional<ScriptedStandIn> extension_;
  std::optional<StandInExtension> client_;
};

}  // namespace agent_runtime::test_support
