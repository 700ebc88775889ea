#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "agent_proto/json/json.hpp"

namespace agent_proto::json {

// The length of JSON text, counted only as far as it matters: whether a value is large enough
// that encoding, copying or storing it belongs off an event loop.
//
// A lower bound of the length of JSON values' compact text, added up until it reaches a bound:
// texts count their bytes and quotes, keys their bytes, quotes and colon, containers their
// brackets and commas, every other value its shortest form. It visits at most about half as many
// values as the bound has bytes, and usually a handful, so telling whether an envelope is large
// costs far less than encoding it. A value nested deeper than the JSON nesting bound counts as
// reaching the bound.
class TextLength {
 public:
  explicit TextLength(std::size_t bound) : bound_(bound) {}

  // Adds `n` bytes; true once the total has reached the bound.
  bool add_bytes(std::size_t n) {
    total_ += n;
    return total_ >= bound_;
  }
  // Adds the text of `value`; true once the total has reached the bound.
  bool add(const Json& value) { return add(value, 0); }

 private:
  bool add(const Json& value, std::size_t depth) {
    switch (value.type()) {
      case Json::value_t::string:
        return add_bytes(value.get_ref<const std::string&>().size() + 2);
      case Json::value_t::array:
        if (depth >= kMaxNesting || add_bytes(1 + std::max<std::size_t>(value.size(), 1))) {
          return true;
        }
        for (const Json& element : value) {
          if (add(element, depth + 1)) return true;
        }
        return false;
      case Json::value_t::object:
        if (depth >= kMaxNesting || add_bytes(1 + std::max<std::size_t>(value.size(), 1))) {
          return true;
        }
        for (auto member = value.begin(); member != value.end(); ++member) {
          if (add_bytes(member.key().size() + 3) || add(member.value(), depth + 1)) return true;
        }
        return false;
      case Json::value_t::null:
      case Json::value_t::boolean:
        return add_bytes(4);
      default:
        return add_bytes(1);
    }
  }

  std::size_t bound_;
  std::size_t total_ = 0;
};

}  // namespace agent_proto::json
