// The checks of a condition or sort that need the model: which keys name
// array or object fields, and which name relations.
//
// They guard against shapes that mean different things on the document
// database and the SQL backends (array indexing everywhere; object fields
// and dotted object paths in text2query). Each throws CoreError with the
// first problem found, visiting members in the object's key order.
#pragma once

#include "json/json.hpp"
#include "schema/definition.hpp"
#include "types/profile.hpp"

#include <string>
#include <string_view>

namespace kelvara::schema {

// The declared type of the field named by the path's part before its first
// dot; null when that field is not declared.
const std::string* root_field_type(const Schema& schema, std::string_view path);

// Array/object field paths refused in conditions (top level and logical groups).
void validate_condition_shape(const Schema& schema, const Json& condition, types::Profile profile);

// Object dotted paths refused as sort keys in text2query.
void validate_sort_shape(const Schema& schema, const Json& sort, types::Profile profile);

// Whether a condition names a relation of the schema (a relation predicate)
// or a path through one ("author.name") at its top level, inside
// "$and"/"$or"/"$nor" elements or inside "$not".
bool has_relation_predicate(const Schema& schema, const Json& condition);

}  // namespace kelvara::schema
