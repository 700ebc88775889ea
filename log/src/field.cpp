/*
 * Converts log fields between the borrowed form, whose texts view the caller's data, and the owned
 * form, which copies each string so the field can outlive the logging call.
 */
#include "agent_log/field.hpp"

#include <utility>

namespace agent_log {

OwnedField to_owned(const Field& field) {
  OwnedFieldValue value = std::visit(
      [](const auto& v) -> OwnedFieldValue {
        // Only a string_view value is copied into a std::string; every other alternative is
        // returned unchanged.
        if constexpr (std::same_as<std::decay_t<decltype(v)>, std::string_view>) {
          return std::string(v);
        } else {
          return v;
        }
      },
      field.value);
  return OwnedField{std::string(field.name), std::move(value)};
}

Field to_view(const OwnedField& field) {
  return std::visit([&](const auto& v) { return Field(field.name, v); }, field.value);
}

}  // namespace agent_log
