// The projection of a query: which top-level members (or dotted paths) of
// the root model's documents the database returns.
//
// It always keeps "_id", adds the dependencies of function-computed fields,
// the selected aggregate computed fields and the joined relation members,
// lets an object field selected whole win over its selected sub-paths, and,
// with a context, drops declared fields the caller may not read together
// with any dotted path beneath them. A query that selects no declared field
// gets no projection (whole documents).
#pragma once

#include "env/access.hpp"
#include "env/plan_env.hpp"
#include "json/json.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace kelvara::pipeline::projection {

using schema::Schema;

// `ast` after object-field flattening, for the caller of `env`. Never
// fails; unknown names are ignored.
std::optional<Json> build_projection(const ast::Ast& ast, const Schema& schema, const env::PlanEnv& env);

// The reduced projection of a pass-through query: "_id" and the selected
// declared fields, nothing when no declared field is selected.
std::optional<Json> build_pipeline_projection(const ast::Ast& ast, const Schema& schema);

// Removes every dotted key below another key of the projection ("a.b"
// when "a" is present): the whole member already holds it, and document
// databases refuse a projection that names both.
void drop_covered_paths(JsonObject& projection);

// A dotted path whose first segment is a declared field outside `readable`.
bool path_under_unreadable_field(const Schema& schema, const NameSet& readable, std::string_view path);

// Removes from a projection, under a context, every declared field the
// caller may not read and every path below one ("_id" stays). What the
// database does not return, no compute and no host sees.
void drop_unreadable(JsonObject& projection, const Schema& schema, const env::AccessView& access);

// Adds "createdBy" to a projection when a selected field, compute or
// relation of `schema` is readable by ctx only through "creator":
// post-processing judges it on each document's "createdBy" and strips that
// member again unless it was selected. Nothing is added when the caller may
// not read "createdBy" itself.
void add_creator_dependency(JsonObject& projection, const std::vector<std::string>& fields,
                            const std::vector<ast::RelSel>& relations, const Schema& schema,
                            const env::PlanEnv& env);

}  // namespace kelvara::pipeline::projection
