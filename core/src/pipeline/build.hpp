// The pipeline builder: a parsed query, the host's params and the plan
// environment become a document-database aggregation pipeline for the root
// model.
//
// Three shapes: pass-through (the query brings its own stages in "pipeline"),
// grouped ("group"), and plain: filter, relation lookups, ordering and
// paging, aggregate computed fields.
#pragma once

#include "env/plan_env.hpp"
#include "json/json.hpp"
#include "pipeline/ast.hpp"

#include <string_view>

namespace kelvara::pipeline::build {

// Builds the pipeline; flattens object-field selections of `ast` in place.
// Throws CoreError with the first problem.
JsonArray build_pipeline(ast::Ast& ast, const Json& params, const env::PlanEnv& env);

// Replaces the first stage holding `op` by {op: value}, or appends it.
void override_or_append(JsonArray& pipeline, std::string_view op, Json value);

}  // namespace kelvara::pipeline::build
