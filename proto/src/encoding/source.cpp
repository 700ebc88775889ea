/*
 * Provides the four sources that record reading walks: ValueMap and ValueSeq over parsed Json, and
 * TextMap and TextSeq over a text reader. A map hands out one key at a time through next_key. The
 * caller then calls value() or skip(), and either one moves past that member. Both map kinds pass
 * over the member whose key equals skip_key_, when that key isn't empty. A sequence's finish fails
 * when elements remain that no field consumed.
 */
#include "agent_proto/encoding/source.hpp"

namespace agent_proto::encoding {

json::Result<std::optional<std::string_view>> ValueMap::next_key() {
  // The skip key is checked against the current member before it is handed out, so the tag member
  // never reaches the caller.
  if (it_ != object_->end() && !skip_key_.empty() && it_->first == skip_key_) ++it_;
  if (it_ == object_->end()) return std::optional<std::string_view>();
  return std::optional<std::string_view>(it_->first);
}

json::Result<ValueIn> ValueMap::value() {
  const Json& member = it_->second;
  // Precondition: next_key has just returned a key. The iterator moves forward here, so the next
  // call must be next_key.
  ++it_;
  return ValueIn{&member, buffered_};
}

json::Result<void> ValueMap::skip() {
  ++it_;
  return {};
}

// Leftover elements are an error. Buffered input reports the length without the tag slot: for
// example, size 4, start_ 1 and next_ 3 report 3 elements found against 2 read.
json::Result<void> ValueSeq::finish() const {
  const std::size_t size = array_->size();
  if (next_ >= size) return {};
  if (buffered_) {
    return std::unexpected(
        json::ReadError::invalid_length(size - start_, json::elements_in_sequence(next_ - start_)));
  }
  // Unbuffered input reports the raw array size with a fixed message.
  return std::unexpected(json::ReadError::invalid_length(size, "fewer elements in array"));
}

json::Result<std::optional<std::string_view>> TextMap::next_key() {
  while (true) {
    auto key = reader_->next_key(first_);
    // End of object, an error, or any key other than the skip key is returned as it is. A matching
    // key has its colon and value skipped, and the loop moves on to the next key.
    if (!key || !*key || skip_key_.empty() || **key != skip_key_) return key;
    if (auto skipped = skip(); !skipped) return std::unexpected(std::move(skipped).error());
  }
}

json::Result<TextIn> TextMap::value() {
  if (auto colon = reader_->parse_object_colon(); !colon) return std::unexpected(std::move(colon).error());
  return TextIn{reader_};
}

json::Result<void> TextMap::skip() {
  if (auto colon = reader_->parse_object_colon(); !colon) return colon;
  return reader_->skip_value();
}

json::Result<void> TextSeq::finish() {
  // Unbuffered input is closed directly by end_array, with no counting.
  if (!reader_->buffered()) return reader_->end_array();
  // Buffered input skips and counts the remaining elements, so the error states the total. For
  // example, 2 consumed and 3 extra report 5 against 2.
  std::size_t extra = 0;
  while (true) {
    auto more = reader_->has_next_element(first_);
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
    if (auto skipped = reader_->skip_value(); !skipped) return skipped;
    ++extra;
  }
  if (extra > 0) {
    return std::unexpected(json::ReadError::invalid_length(consumed_ + extra, json::elements_in_sequence(consumed_)));
  }
  return reader_->end_array();
}

}  // namespace agent_proto::encoding
