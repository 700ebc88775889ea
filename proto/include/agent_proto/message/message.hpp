#pragma once

// `Message`: one message of the wire protocol, a choice among the message kinds, each carrying
// exactly one record. On the wire the kind text goes into the envelope's "type" and the record's
// fields form the envelope's "payload" object, which never holds "type" itself. Converting to
// and from envelopes is in envelope.hpp; acting on a message belongs to the connection handling.
//
// Messages have no equality: several records hold bindings or declarations, which have none.
// Two messages say the same when they are of one kind and their payloads are exactly equal
// (json::exact_equal).

#include <array>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

#include "agent_proto/encoding/tagged.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_writer.hpp"
#include "agent_proto/message/control_messages.hpp"
#include "agent_proto/message/dag_messages.hpp"
#include "agent_proto/message/message_kind.hpp"
#include "agent_proto/message/registration_messages.hpp"
#include "agent_proto/message/request_messages.hpp"
#include "agent_proto/message/stream_messages.hpp"
#include "agent_proto/message/team_messages.hpp"

namespace agent_proto {

// A message's kind text and its record's fields as a JSON object without "type".
struct TypeAndPayload {
  std::string type;
  Json payload;
};

// The alternatives stand in kind order; each record names its kind as `kKind`.
struct Message
    : std::variant<RegisterMsg, RegisterAckMsg, HeartbeatMsg, ShutdownMsg, CapabilityUpdateMsg, RequestMsg, ResponseMsg,
                   StreamOpenMsg, StreamChunkMsg, StreamSteerMsg, StreamCloseMsg, EventMsg, DagSubmitMsg, DagStatusMsg,
                   PeerMsg, TeamExecuteMsg, TeamStatusMsg> {
  using variant::variant;

  // The kind of the record held.
  MessageKind kind() const;

  // to_type_and_payload()
  //
  // Returns the kind text and the record written as a JSON object by its writer (absent
  // optional fields left out where the record says so), without "type". Every object in the
  // payload holds its keys in ascending byte order. Cannot fail: the record writers have no
  // failure. Does not change the message; callable from any thread.
  TypeAndPayload to_type_and_payload() const;

  // write_payload()
  //
  // Writes the payload object straight to `writer`, without building a JSON value. With a
  // writer that asks for json::KeyOrder::ascending (as the frame writer's does) the text is the
  // very text that dumping to_type_and_payload().payload gives at the writer's layout. Cannot
  // fail; does not change the message.
  void write_payload(json::TextWriter& writer) const;

  // debug_string()
  //
  // The diagnostic rendering: the kind text, a space and the payload's compact JSON text, with
  // every secret a record carries (a registration's `api_key`, an orchestrator's key among
  // declared capabilities) shown as "[REDACTED]". Cannot fail; callable from any thread.
  std::string debug_string() const;
};

// Writes `debug_string()`, so secrets stay hidden wherever a message is streamed.
std::ostream& operator<<(std::ostream& out, const Message& message);

namespace message_detail {

template <class Variant>
struct KindTexts;

template <class... Records>
struct KindTexts<std::variant<Records...>> {
  static constexpr std::array<std::string_view, sizeof...(Records)> texts{encoding::text_of(Records::kKind)...};

  static constexpr bool in_kind_order() {
    constexpr std::array<MessageKind, sizeof...(Records)> kinds{Records::kKind...};
    for (std::size_t i = 1; i < kinds.size(); ++i) {
      if (kinds[i - 1] >= kinds[i]) return false;
    }
    return true;
  }
};

}  // namespace message_detail

// Tagged by "type", with the kind texts of the records held, in kind order. An unknown kind
// text fails as an unknown variant listing those texts; the matcher's expectation text is
// "variant identifier", each record's is "struct {RecordName}".
template <>
struct encoding::Tagged<Message> {
  using Texts = message_detail::KindTexts<Message::variant>;
  static_assert(Texts::in_kind_order(), "Message alternatives must stand in kind order");
  static_assert(Texts::texts.size() == kMessageKindCount, "Message holds a record of every kind");

  static constexpr std::string_view name = "Message";
  static constexpr std::string_view tag = "type";
  static constexpr auto texts = Texts::texts;
};

template <>
struct encoding::Codec<Message> : encoding::TaggedCodec<Message> {};
extern template struct encoding::TaggedCodec<Message>;

}  // namespace agent_proto
