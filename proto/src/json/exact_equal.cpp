#include "agent_proto/json/exact_equal.hpp"

#include <cstdint>

namespace agent_proto::json {
namespace {

bool is_integer(const Json& value) { return value.is_number_integer(); }

bool integers_equal(const Json& a, const Json& b) {
  const bool a_unsigned = a.is_number_unsigned();
  const bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned == b_unsigned) {
    return a_unsigned ? a.get<std::uint64_t>() == b.get<std::uint64_t>()
                      : a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  // One side is held as unsigned, the other as signed: equal only when the signed one is not
  // negative and the values agree.
  const std::int64_t s = a_unsigned ? b.get<std::int64_t>() : a.get<std::int64_t>();
  const std::uint64_t u = a_unsigned ? a.get<std::uint64_t>() : b.get<std::uint64_t>();
  return s >= 0 && static_cast<std::uint64_t>(s) == u;
}

// Integers by value whatever their holding, floats by ==, an integer never equal to a float.
bool numbers_exactly_equal(const Json& a, const Json& b) {
  if (is_integer(a) && is_integer(b)) return integers_equal(a, b);
  if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
  return false;
}

}  // namespace

bool exact_equal(const Json& a, const Json& b) { return equal_with(a, b, numbers_exactly_equal); }

bool equal_with(const Json& a, const Json& b, NumbersEqual numbers_equal) {
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::string:
      return a.get_ref<const Json::string_t&>() == b.get_ref<const Json::string_t&>();
    case Json::value_t::binary:
      return a == b;
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!equal_with(x[i], y[i], numbers_equal)) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      // Both maps hold their keys in the same (ascending) order.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !equal_with(i->second, j->second, numbers_equal)) return false;
      }
      return true;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      break;
  }
  return false;
}

}  // namespace agent_proto::json
