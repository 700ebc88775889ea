#pragma once

// The runtime's registry of live conversation rooms. The server builds exactly one, shares it
// with every conversation request, the silence ticker and the crash reaction, and keeps it for
// its whole life. It holds the rooms by (tenant, name) in a sharded concurrent map, the database
// that rooms kept there are written to (a slot filled at most once, before requests are served),
// and the server's metrics recorder, telemetry bus and clock, which the operations on rooms use.
//
// This file gives the lookups, the map operations the room operations are built on, the storage
// slot, the identifiers of turns and conversations, the room descriptor, and the operations that
// record turns, record lifecycle events and close rooms. The rooms map only grows in normal
// operation: the one removal (`remove_if_same`) withdraws a room whose creation failed before
// anyone was told of it.
//
// Locks: a map operation holds one shard's lock only for the operation itself and never while a
// room's lock is awaited; callers take a room's lock after the lookup has returned. The storage
// slot has a reader-writer lock of its own, held only to copy or replace the handle.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_async/clock.hpp"
#include "agent_async/rw_lock.hpp"
#include "agent_async/task.hpp"
#include "agent_proto/conversation/speech_request.hpp"
#include "agent_proto/error/framework_error.hpp"
#include "agent_proto/types/conversation_config.hpp"
#include "agent_proto/types/conversation_descriptor.hpp"
#include "agent_proto/types/conversation_values.hpp"
#include "agent_proto/types/termination_reason.hpp"
#include "agent_proto/types/turn_record.hpp"
#include "agent_runtime/concurrent/sharded_map.hpp"
#include "agent_runtime/conversation/room.hpp"
#include "agent_runtime/conversation/room_reads.hpp"
#include "agent_runtime/observability/metrics.hpp"
#include "agent_runtime/observability/telemetry_bus.hpp"
#include "agent_storage/storage.hpp"

namespace agent_runtime::conversation {

class ConversationManager {
 public:
  // A manager with no room and an empty storage slot, recording through copies of the server's
  // `metrics` and `telemetry` and reading the time from `clock` (must not be null): wall time
  // for turn ids and records, the monotonic reading for rooms' last activity. None of these is
  // replaced afterwards.
  ConversationManager(observability::MetricsHandle metrics, observability::TelemetryBus telemetry,
                      std::shared_ptr<const agent_async::Clock> clock);
  ConversationManager(const ConversationManager&) = delete;
  ConversationManager& operator=(const ConversationManager&) = delete;

  // Every operation below may be called from any thread and any task at once. The synchronous
  // ones never wait beyond a shard's lock; the coroutines take their arguments by value and run
  // on the io_context, and the manager must outlive them.

  // ---- Rooms

  // The key of the room `name` of tenant `tenant_id`: owned copies of both texts. Pure.
  [[nodiscard]] static RoomKey key(std::string_view tenant_id, std::string_view name);

  // Whether a room is held under `key`.
  [[nodiscard]] bool rooms_contains(const RoomKey& key) const;

  // The handle of the room `name` of tenant `tenant_id` (the room's lock is not taken). Error
  // CONVERSATION_NOT_FOUND (`conversation_not_found`) when none is held.
  [[nodiscard]] std::expected<RoomHandle, agent_proto::FrameworkError> expect_room(std::string_view tenant_id,
                                                                                   std::string_view name) const;

  // Holds `room` (not null) under `key` when no room is held there, and returns true; returns
  // false and changes nothing otherwise. Of several concurrent inserts of one key exactly one
  // returns true.
  [[nodiscard]] bool insert_if_absent(RoomKey key, RoomHandle room);

  // Stops holding the room under `key` when it is `room` itself (the same handle), and returns
  // true; returns false and changes nothing when another room, or none, is held there. The check
  // and the removal are one step, so a room put there since is never removed by mistake.
  bool remove_if_same(const RoomKey& key, const RoomHandle& room);

  // The key and handle of every room held, copied shard by shard in no defined order. No lock is
  // held once it returns, so the caller may await each room's lock in turn; rooms inserted while
  // it runs may or may not be in it.
  [[nodiscard]] std::vector<std::pair<RoomKey, RoomHandle>> snapshot() const;

  // ---- The storage slot

  // Puts `storage` into the slot under its write lock, replacing any store there. Returns without
  // a change when the task is cancelled while it waits for the lock.
  [[nodiscard]] agent_async::Task<void> install_storage(std::shared_ptr<agent_storage::Storage> storage);

  // A copy of the store in the slot, taken under its read lock; null when the slot is empty (rooms
  // then live in memory only, which is no error) or the task is cancelled while it waits.
  [[nodiscard]] agent_async::Task<std::shared_ptr<agent_storage::Storage>> storage_handle() const;

  // ---- Identifiers and descriptors

  // The conversation id of the turns of the room `name` of tenant `tenant_id`: the name alone for
  // the empty tenant, "{tenant_id}:{name}" otherwise. Pure.
  [[nodiscard]] static std::string conversation_id(std::string_view tenant_id, std::string_view name);

  // A new turn id under `scheme`. "uuid": a random version-4 UUID, 36 characters, hyphenated,
  // lower case. "ulid": 32 lower-case hexadecimal digits, the clock's wall time in whole UTC
  // milliseconds since the Unix epoch zero-padded to 16 digits (16 zeros before the epoch),
  // then the first 16 digits of a random version-4 UUID; ids of later milliseconds sort after
  // earlier ones as texts. Error INTERNAL_ERROR "Failed to generate a random identifier:
  // {reason}" when the random source cannot deliver; no weaker id is made then.
  [[nodiscard]] std::expected<std::string, agent_proto::FrameworkError> next_id(agent_proto::IdScheme scheme) const;

  // The summary of `room`, which the caller reads under its lock: name, tenant, shape and
  // participants of its configuration, `turns_recorded` the transcript's length (at most
  // 2^32 - 1; not the room's count of recorded turns), the creation time as RFC 3339 with
  // "+00:00" and a fraction only when not zero, the terminated flag and the reason. Pure.
  [[nodiscard]] static agent_proto::ConversationDescriptor descriptor_from_room(const Room& room);

  // ---- Turns, lifecycle events and closing

  // Records `request` as a turn of `turn_type` in its room and returns the turn. Refusals, in
  // this order, each before the room changes: CONVERSATION_NOT_FOUND (no such room);
  // CONVERSATION_TERMINATED; CONVERSATION_PARTICIPANT_NOT_IN_ROOM for a sender that is an
  // observer (also when listed as participant too), has left, or is neither; CONVERSATION_SHAPE_
  // VIOLATION for a turn type the room does not allow; CONVERSATION_CONFIG_INVALID for a missing
  // key where the room requires one; INTERNAL_ERROR when no random turn id can be made or the
  // task is cancelled while it waits for the room. A key that already made a turn still in the
  // transcript returns a copy of that turn and changes nothing, whatever else the request says.
  //
  // Otherwise the turn gets the next id of the room's scheme, the time, and, in a payload that is
  // absent or an object, "__seq" = its position in the transcript (from 1); it is appended; the
  // room's activity, meters (positive finite costs only; costs, tokens and the count saturate), key
  // index and floor (cleared when the holder speaks) follow, and the metrics count it. A room kept
  // in the database stores the turn row and the meters while it still holds the room's lock, so
  // stored rows and meters follow the transcript's order; a failed turn row is logged
  // ("conversation_turn persist failed") and a failed meters write ignored: neither reaches the
  // caller. Then, in the same hold, the closing criteria are evaluated on the room as of the
  // turn's instant; a reason met closes the room (as `terminate`) and "terminated" is sent once
  // the lock is released. The turn that closes a room is returned normally.
  [[nodiscard]] agent_async::Task<std::expected<agent_proto::TurnRecord, agent_proto::FrameworkError>> record_turn(
      agent_proto::conversation::SpeechRequest request, agent_proto::TurnType turn_type);

  // Records a pass of `worker` through `record_turn`: no addressees, text, costs or key; payload
  // {"reason": reason} when a reason is given, plus "final": true when `final`; none otherwise
  // (so the recorded payload is an object with "__seq" either way). Results as `record_turn`.
  [[nodiscard]] agent_async::Task<std::expected<agent_proto::TurnRecord, agent_proto::FrameworkError>> pass_turn(
      std::string tenant_id, std::string name, std::string worker, std::optional<std::string> reason, bool final);

  // Records the lifecycle event `kind` ("conversation_created", "participant_joined",
  // "participant_left", "terminated") of the room (tenant_id, name): sends it to telemetry
  // (category conversation, `kind` as the event's name, `payload` as its data), then, when the room
  // is held and kept in the database, stores it as a lifecycle row under the room's write lock. A
  // room not held gets the telemetry event only. Never fails: a failed store is dropped, and a row
  // whose id cannot be made is skipped. Must not be awaited while the room's lock is held.
  [[nodiscard]] agent_async::Task<void> emit_lifecycle(std::string tenant_id, std::string name, std::string kind,
                                                       agent_proto::Json payload);

  // Closes the room (tenant_id, name) with `reason`. A room already closed stays as it is (first
  // reason and time kept; no metric, store or event) and the call succeeds. Otherwise the room is
  // marked terminated with the reason and the current time, the active-rooms gauge goes down by
  // one, the reason is counted, a room kept in the database stores its closing (a failure is
  // ignored) — all under the room's write lock — and "terminated" {"name", "tenant_id",
  // "reason"} is sent after the lock is released. Errors: CONVERSATION_NOT_FOUND; INTERNAL_ERROR
  // when cancelled while waiting for the room (nothing changed).
  [[nodiscard]] agent_async::Task<std::expected<void, agent_proto::FrameworkError>> terminate(
      std::string tenant_id, std::string name, agent_proto::TerminationReason reason);

  // ---- Opening rooms and acting in them

  // Opens the room `config` describes and returns its completed configuration: the turn types
  // (the shape's when none are given) and criteria (`merge_termination` with the shape's) filled
  // in from `shape_defaults`, `created_at` set to now when empty. Refusals, before anything
  // changes, CONVERSATION_CONFIG_INVALID: a blank name, no participants, a turn type outside a
  // non-custom shape's vocabulary (the first one), a convergence count outside a decision room,
  // a room already held under (tenant, name), also a terminated one (the check and the insertion
  // are one step of the map, so of concurrent creations of one key exactly one succeeds). The
  // new room is locked for writing before it is put in the map and stays locked until it is
  // stored, so requests that find it meanwhile wait. A room kept in the database is stored when
  // the slot holds a store; when the store refuses it, the room is withdrawn (marked, then taken
  // out of the map while still locked: waiting requests answer CONVERSATION_NOT_FOUND and store
  // nothing) and the error is CONVERSATION_DISPATCH_FAILED "persist conversation: {error}", with
  // no gauge change and no event. Otherwise the active-rooms gauge rises by one and
  // "conversation_created" {"name", "tenant_id", "shape", "participants", "moderator"} is sent.
  [[nodiscard]] agent_async::Task<std::expected<agent_proto::ConversationConfig, agent_proto::FrameworkError>> create(
      agent_proto::ConversationConfig config);

  // Lets `worker` take part: a worker not listed as participant or observer is appended to the
  // participants (and the room's activity set to now) when the room allows late joins; the
  // worker leaves the departed set in every case; then "participant_joined" {"name", "worker"} is
  // sent, also when nothing was added. Errors: CONVERSATION_NOT_FOUND; CONVERSATION_PARTICIPANT_
  // NOT_IN_ROOM (`room_sealed`) for a new worker in a room without late joins (nothing changes,
  // no event); INTERNAL_ERROR when cancelled while waiting for the room.
  [[nodiscard]] agent_async::Task<std::expected<void, agent_proto::FrameworkError>> join(std::string tenant_id,
                                                                                        std::string name,
                                                                                        std::string worker);

  // Puts `worker`, whoever it is, into the departed set (its turns are refused until it joins
  // again; the participants list is unchanged) and sends "participant_left" {"name", "worker"}.
  // Errors as `join`, without the sealed room.
  [[nodiscard]] agent_async::Task<std::expected<void, agent_proto::FrameworkError>> leave(std::string tenant_id,
                                                                                         std::string name,
                                                                                         std::string worker);

  // Makes `target` the floor holder, replacing any other, when `caller` is the moderator or a
  // participant and `target` a participant. No event, no turn. Errors: CONVERSATION_NOT_FOUND;
  // CONVERSATION_PARTICIPANT_NOT_IN_ROOM `may_not_give_floor` for the caller, then
  // `not_a_participant` for the target (nothing changes); INTERNAL_ERROR when cancelled.
  [[nodiscard]] agent_async::Task<std::expected<void, agent_proto::FrameworkError>> give_floor(std::string tenant_id,
                                                                                              std::string name,
                                                                                              std::string target,
                                                                                              std::string caller);

  // Who should speak next: the floor holder when there is one (left in place), else the room's
  // policy (`next_speaker`), which may name nobody. Read lock only. Errors as `leave`.
  [[nodiscard]] agent_async::Task<std::expected<std::optional<std::string>, agent_proto::FrameworkError>>
  next_speaker_of(std::string tenant_id, std::string name);

  // ---- Reading rooms

  // The lazy closing check: evaluates the room's criteria on the room itself under its read lock
  // (no copy) as of now, and closes it with the reason found (`terminate`; its error dropped).
  // Errors: CONVERSATION_NOT_FOUND; INTERNAL_ERROR when cancelled while waiting for the room.
  [[nodiscard]] agent_async::Task<std::expected<void, agent_proto::FrameworkError>> check_termination(
      std::string tenant_id, std::string name);

  // Copies of the turns recorded after `since`: every turn whose payload has no "__seq" that is a
  // whole number at most `since` (so turns whose payload is not an object come every time), the
  // transcript's length as the cursor, and the room's closing state. Errors as `leave`.
  [[nodiscard]] agent_async::Task<std::expected<PollResponse, agent_proto::FrameworkError>> poll(std::string tenant_id,
                                                                                                 std::string name,
                                                                                                 std::uint64_t since);

  // A copy of every turn of the room. Errors as `leave`.
  [[nodiscard]] agent_async::Task<std::expected<Transcript, agent_proto::FrameworkError>> get_transcript(
      std::string tenant_id, std::string name);

  // The room's configuration as it stands, transcript length, meters and closing state. Errors
  // as `leave`.
  [[nodiscard]] agent_async::Task<std::expected<RoomDescription, agent_proto::FrameworkError>> describe(
      std::string tenant_id, std::string name);

  // The descriptor of every room held (terminated ones included), of the tenant `tenant_filter`
  // only when one is given (compared exactly), in the map's order; each room read under its own
  // read lock, one at a time. Never fails; a room whose lock wait is cancelled is left out.
  [[nodiscard]] agent_async::Task<std::vector<agent_proto::ConversationDescriptor>> list_active(
      std::optional<std::string> tenant_filter);

  // ---- Rooms without requests: resume, silence, crashes

  // Brings back the room (tenant_id, name) kept in the database. Reads the stored conversation
  // and every stored row of it; the configuration comes from the stored columns
  // (`config_from_data`) with the stored joins and leaves replayed in sequence order (a joiner
  // listed neither as participant nor observer is appended; a join takes the worker out of the
  // departed set, a leave puts it in). Unless a room is held under the key (checked and inserted
  // in one step of the map), a room is installed with every stored turn (lifecycle rows left
  // out, whatever `since`), the idempotency index rebuilt from them, the stored meters (below 0
  // read as 0), creation time and closing, and the activity set to now; the active-rooms gauge
  // rises only for a room installed live. A held room is left as it is. Answers that
  // configuration and the stored turns whose sequence is above `since`; sends no event. Errors,
  // nothing changed: CONVERSATION_NOT_FOUND "conversation_resume requires DB-backed storage"
  // (empty storage slot) and "no persisted conversation '{name}' for tenant '{tenant_id}'";
  // CONVERSATION_DISPATCH_FAILED "storage get_conversation: {error}" and "storage
  // list_conversation_turns: {error}".
  [[nodiscard]] agent_async::Task<std::expected<ResumeOutcome, agent_proto::FrameworkError>> resume(
      std::string tenant_id, std::string name, std::uint64_t since);

  // Runs `sweep_silent_rooms` of `manager` at once and then every max(`period_ms`, 1)
  // milliseconds of the process's steady clock, each sweep awaited to its end (sweeps never
  // overlap; ticks missed meanwhile are skipped), until the task is cancelled.
  [[nodiscard]] static agent_async::Task<void> run_silent_for_ticker(std::shared_ptr<ConversationManager> manager,
                                                                     std::uint64_t period_ms);

  // One sweep over the rooms held now, judged at one reading of the manager's monotonic clock.
  // A room that is closed, or has neither a criterion the sweep can meet nor a turn timeout, is
  // skipped. Under the room's read lock (no copy) the sweep decides: when the turn timeout has
  // passed since the last activity, the candidates to pass over (the floor holder, the policy's
  // choice, then the addressees of the newest address turn that have not spoken since it, each
  // once); and the reason the criteria give. After releasing the lock it acts: a timed-out room
  // with candidates closes with participant_crash under the crash policy "terminate", else each
  // candidate passes with the reason "turn_timeout"; when no pass is recorded (or there is no
  // timeout or candidate), a reason found closes the room. Outcomes are dropped.
  [[nodiscard]] agent_async::Task<void> sweep_silent_rooms();

  // Applies each room's crash policy to the crash of `worker`: every room (closed ones included)
  // that lists the worker as a participant and, when `tenant_id` is given, belongs to that
  // tenant, one after the other: a pass of the worker with the reason "crashed" (auto_pass),
  // nothing (wait), or closing with participant_crash (terminate). No map shard is held while a
  // room's lock is awaited. Outcomes are dropped; never fails.
  [[nodiscard]] agent_async::Task<void> notify_worker_crashed(std::string worker,
                                                              std::optional<std::string> tenant_id);

  // ---- What the room operations record through

  [[nodiscard]] const observability::MetricsHandle& metrics() const { return metrics_; }
  [[nodiscard]] const observability::TelemetryBus& telemetry() const { return telemetry_; }
  [[nodiscard]] const agent_async::Clock& clock() const { return *clock_; }

 private:
  // Marks `room`, which the caller holds locked for writing and which is not terminated, closed
  // with `reason` now; lowers the gauge, counts the reason and stores the closing when the room
  // is kept in the database (a failure ignored). Returns the payload of its "terminated" event,
  // which the caller sends after releasing the lock.
  agent_async::Task<agent_proto::Json> mark_terminated(Room& room, agent_proto::TerminationReason reason);

  concurrent::ShardedMap<RoomKey, RoomHandle, RoomKeyHash> rooms_;
  mutable agent_async::RwLock storage_lock_;
  std::shared_ptr<agent_storage::Storage> storage_;  // read and written only under `storage_lock_`
  observability::MetricsHandle metrics_;
  observability::TelemetryBus telemetry_;
  std::shared_ptr<const agent_async::Clock> clock_;
};

}  // namespace agent_runtime::conversation
