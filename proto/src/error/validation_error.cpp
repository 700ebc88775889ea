/*
 * Declares the five JSON fields of ValidationError and instantiates its record codec for writing
 * only. Errors can therefore be serialised, for example into FrameworkError details, but not read
 * back.
 */
#include "agent_proto/error/validation_error.hpp"

#include "agent_proto/encoding/record_impl.hpp"

namespace agent_proto {

template <>
struct encoding::Fields<ValidationError> {
  static constexpr auto value = encoding::record("ValidationError",
      encoding::field("path", &ValidationError::path),
      encoding::field("constraint", &ValidationError::constraint),
      encoding::field("expected", &ValidationError::expected),
      encoding::field("actual", &ValidationError::actual),
      encoding::field("message", &ValidationError::message));
};

template struct encoding::RecordCodec<ValidationError, encoding::Access::write_only>;

}  // namespace agent_proto
