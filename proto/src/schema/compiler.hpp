#pragma once

// Compiling a schema document: the subschemas in the positions the draft defines become nodes,
// identifiers and anchors are registered, references are resolved to nodes (compiling the
// places they point at when no keyword reached them), and reference cycles that make no
// progress through the value are refused.

#include <expected>
#include <memory>
#include <string>

#include "compiled_schema.hpp"

namespace agent_proto::schema::detail {

// The compiled document of `schema` (copied). The draft comes from the root's "$schema", else
// `default_draft`. Errors: the description of the first problem found (see Validator::compile).
[[nodiscard]] std::expected<std::shared_ptr<const Document>, std::string> compile_document(const Json& schema,
                                                                                          Draft default_draft);

}  // namespace agent_proto::schema::detail
