#pragma once

// The JSON value type of the whole system, and the one nesting bound on JSON read from outside.
// Every payload, parameter, result and error detail is a `Json`: null, boolean, number (u64,
// negative i64 or finite double), text, array, or object whose keys are held once each, in
// ascending byte order. Code names the type only through this alias, never the library's own
// name, so its representation can change without touching callers. This header does not read
// or write text; see text_reader.hpp and text_writer.hpp.

#include <cstddef>

#include <nlohmann/json.hpp>

namespace agent_proto {

using Json = nlohmann::json;

namespace json {

// The deepest nesting of arrays and objects that any reader of outside input accepts. A
// document nested this deep reads; one more level fails with "recursion limit exceeded".
inline constexpr std::size_t kMaxNesting = 128;

}  // namespace json
}  // namespace agent_proto

// In unoptimised builds the value type's members are compiled once, in json.cpp, rather than in
// every unit that uses a JSON value; optimised builds instantiate them where they are used, so
// that they can be inlined.
#ifndef __OPTIMIZE__
extern template class nlohmann::basic_json<>;
#endif
