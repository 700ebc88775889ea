#pragma once

// The two places a record codec reads from, and how it walks an object or an array in each.
//
// A value is read from a JSON value (`ValueIn`) or straight from JSON text (`TextIn`). Either can
// be "buffered content": the inside of a tagged or untagged value, which the reader has already
// looked through once to find the tag or to try several forms. Buffered content follows a few
// rules of its own: a surplus array element is reported as "{n} elements in sequence", a tag may
// be given by its position, and text errors carry no position. A JSON value read directly holds
// every key once; text and buffered text may repeat a key, which the record reader refuses.
//
// The map and sequence walkers below are what the record reader is written against; they hide
// the source. They read nothing beyond what they are asked for and own nothing.

#include <cstddef>
#include <optional>
#include <string_view>

#include "agent_proto/json/json.hpp"
#include "agent_proto/json/read_error.hpp"
#include "agent_proto/json/text_reader.hpp"

namespace agent_proto::encoding {

// A JSON value to read from; `value` stays alive while the codec reads.
struct ValueIn {
  const Json* value = nullptr;
  bool buffered = false;
};

// JSON text to read from, at the reader's current place.
struct TextIn {
  json::TextReader* reader = nullptr;

  bool buffered() const { return reader->buffered(); }
};

// Walks the members of a JSON object, leaving out the member named `skip_key` (a tag that has
// already been read) when one is given.
class ValueMap {
 public:
  ValueMap(const Json::object_t& object, bool buffered, std::string_view skip_key = {})
      : object_(&object), it_(object.begin()), buffered_(buffered), skip_key_(skip_key) {}

  // The next key, or nothing after the last member.
  json::Result<std::optional<std::string_view>> next_key();
  // The value of the key just returned.
  json::Result<ValueIn> value();
  // Passes over the value of the key just returned.
  json::Result<void> skip();

 private:
  const Json::object_t* object_;
  Json::object_t::const_iterator it_;
  bool buffered_;
  std::string_view skip_key_;
};

// Walks the elements of a JSON array from `start` (1 when the first element was a tag).
class ValueSeq {
 public:
  ValueSeq(const Json::array_t& array, bool buffered, std::size_t start = 0)
      : array_(&array), start_(start), next_(start), buffered_(buffered) {}

  // Whether another element follows.
  json::Result<bool> has_next() const { return next_ < array_->size(); }
  // The next element; only after has_next() gave true.
  ValueIn element() { return ValueIn{&(*array_)[next_++], buffered_}; }
  // After a fixed-length read: fails when elements are left over ("fewer elements in array" for
  // a JSON value, "{n} elements in sequence" for buffered content).
  json::Result<void> finish() const;

 private:
  const Json::array_t* array_;
  std::size_t start_;
  std::size_t next_;
  bool buffered_;
};

// Walks the members of an object in text whose '{' has been consumed.
class TextMap {
 public:
  explicit TextMap(json::TextReader& reader, std::string_view skip_key = {}) : reader_(&reader), skip_key_(skip_key) {}

  json::Result<std::optional<std::string_view>> next_key();
  // Consumes the colon; the reader then stands at the value.
  json::Result<TextIn> value();
  json::Result<void> skip();

 private:
  json::TextReader* reader_;
  std::string_view skip_key_;
  bool first_ = true;
};

// Walks the elements of an array in text whose '[' has been consumed. `first` is false when
// elements before the walk have already been consumed (a tag).
class TextSeq {
 public:
  explicit TextSeq(json::TextReader& reader, bool first = true) : reader_(&reader), first_(first) {}

  json::Result<bool> has_next() { return reader_->has_next_element(first_); }
  TextIn element() {
    ++consumed_;
    return TextIn{reader_};
  }
  // After a fixed-length read: consumes the closing bracket, or fails when elements are left
  // over ("trailing characters" in text, "{n} elements in sequence" in buffered text).
  json::Result<void> finish();

 private:
  json::TextReader* reader_;
  bool first_;
  std::size_t consumed_ = 0;
};

}  // namespace agent_proto::encoding
