#include "agent_proto/message/message.hpp"

#include "agent_proto/encoding/tagged_impl.hpp"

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

template struct encoding::TaggedCodec<Message>;

}  // namespace agent_proto
