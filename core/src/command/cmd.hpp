// Commands: one document-database operation on one collection of one data
// source, as plain JSON. Every planner answers with commands built here and
// wrapped in its own envelope; the SQL translator reads them back.
//
// A command carries "kind", "collection", "source" (the schema's data
// source, "default" when none) and "namespace" (null when none), plus the
// members of its kind; all these names are format/command.hpp. Constructors copy what they are given and never
// fail. A trusted caller may redirect every command of a finished plan to
// another source or namespace (apply_route_override).
#pragma once

#include "json/json.hpp"
#include "schema/definition.hpp"

#include <optional>
#include <string_view>

namespace kelvara::command::cmd {

using schema::Schema;

// A projection of null means "whole documents".
Json cmd_find(const Schema& schema, Json filter, std::optional<Json> projection);
Json cmd_find_one(const Schema& schema, Json filter, std::optional<Json> projection);
Json cmd_aggregate(const Schema& schema, Json stages);
Json cmd_count_documents(const Schema& schema, Json filter);
Json cmd_insert_one(const Schema& schema, Json doc);
Json cmd_insert_many(const Schema& schema, Json docs);
Json cmd_update_many(const Schema& schema, Json filter, Json update);
Json cmd_delete_many(const Schema& schema, Json filter);
Json cmd_find_one_and_update(const Schema& schema, Json filter, Json update, Json options);

// Sets "source" and "namespace" of `command` from the schema.
void with_loc(Json& command, const Schema& schema);

// Rewrites, in place, the location of the plan's commands: the plan itself
// when it is a command, the commands of its envelope ("commands",
// "countCommand", "command", "needsProbe", "findCommand", "deleteCommand",
// the "command" of each of "steps") and each one's "preCommand". Objects
// inside filters, pipelines and documents are data and stay as they are.
// "source" is set when the override has a non-empty string "source",
// "namespace" (any value, null included) when it has a "namespace" member.
// An override that is not a non-empty object changes nothing.
void apply_route_override(Json& plan, const Json& route_override);

// JSON -> number for page arithmetic: absent 0; booleans 1/0; numbers
// truncated toward zero (NaN 0); strings trimmed, then a decimal integer
// (sign and digits only; overflow or a lone sign 0) or else a floating
// point number, not truncated (NaN or unparsable 0); anything else 0.
double to_number(const Json* value);

}  // namespace kelvara::command::cmd
