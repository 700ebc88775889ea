#pragma once

// Test helpers shared by the input-assembly tests: JSON values and node-results maps written as
// JSON text in the test tables.

#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "agent_dag/transform/node_results.hpp"
#include "agent_proto/json/json.hpp"
#include "agent_proto/json/text_reader.hpp"

namespace agent_dag::test_support {

// The value of `text`; a test failure (and null) when the text is not JSON.
inline agent_proto::Json read_json(std::string_view text) {
  auto value = agent_proto::json::parse(text);
  if (!value) {
    ADD_FAILURE() << "bad JSON in test: " << text;
    return agent_proto::Json();
  }
  return std::move(*value);
}

// A node-results map holding each member of the JSON object `object_text` under its key.
inline transform::NodeResults results_of(std::string_view object_text) {
  transform::NodeResults results;
  agent_proto::Json object = read_json(object_text);
  if (!object.is_object()) {
    ADD_FAILURE() << "node results in test are not an object: " << object_text;
    return results;
  }
  for (auto& [key, value] : object.get_ref<agent_proto::Json::object_t&>()) results.set(key, std::move(value));
  return results;
}

}  // namespace agent_dag::test_support
