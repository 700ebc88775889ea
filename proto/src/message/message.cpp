/*
 * Gives the operations that all message records share by visiting whichever alternative the
 * Message variant holds, then dispatching to that record type's codec and its static kKind. The
 * payload can come out as a Json value or be streamed into a caller's TextWriter. It can also be
 * rendered for logs, where a record that has redacted_json() is shown through that instead of its
 * full encoding.
 */
#include "agent_proto/message/message.hpp"

#include <ostream>

#include "agent_proto/encoding/tagged_impl.hpp"
#include "agent_proto/json/text_writer.hpp"

namespace agent_proto {

MessageKind Message::kind() const {
  return std::visit([]<class Record>(const Record&) { return Record::kKind; }, static_cast<const variant&>(*this));
}

TypeAndPayload Message::to_type_and_payload() const {
  // The record's own writer gives the payload directly: it is the tagged form with "type"
  // taken out.
  return std::visit(
      []<class Record>(const Record& record) {
        return TypeAndPayload{std::string(encoding::text_of(Record::kKind)), encoding::Codec<Record>::to_json(record)};
      },
      static_cast<const variant&>(*this));
}

void Message::write_payload(json::TextWriter& writer) const {
  // Writes the record straight into the caller's writer, so no intermediate Json value is built.
  std::visit([&writer]<class Record>(const Record& record) { encoding::Codec<Record>::write(record, writer); },
             static_cast<const variant&>(*this));
}

std::string Message::debug_string() const {
  return std::visit(
      []<class Record>(const Record& record) {
        Json payload;
        // Chosen at compile time for each record type; RegisterMsg, for one, masks its api_key
        // this way.
        if constexpr (requires { record.redacted_json(); }) {
          payload = record.redacted_json();
        } else {
          payload = encoding::Codec<Record>::to_json(record);
        }
        return std::string(encoding::text_of(Record::kKind)) + " " + json::dump(payload);
      },
      static_cast<const variant&>(*this));
}

std::ostream& operator<<(std::ostream& out, const Message& message) { return out << message.debug_string(); }

template struct encoding::TaggedCodec<Message>;

}  // namespace agent_proto
