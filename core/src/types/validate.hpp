// Validation of host-supplied conditions and pipelines that needs no model.
//
// These checks guard against query shapes that would run code on the
// database server, write from a read, or silently match everything. Each
// throws CoreError with the first problem found. The checks that read the
// model (field shapes, relation predicates) are schema/shape.hpp.
#pragma once

#include "json/json.hpp"

#include <string_view>

namespace kelvara::types {

// "$and", "$or" or "$nor".
bool is_logical_group(std::string_view key);

// Empty logical groups and server-side-code operators, at any depth.
void validate_condition(const Json& condition);

// Write stages ("$out", "$merge") and validate_condition over every stage.
void validate_pipeline_stages(const JsonArray& stages);

}  // namespace kelvara::types
