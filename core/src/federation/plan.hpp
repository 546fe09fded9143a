// Federated planning: one query split into fetch units per island.
//
// Models may live in a document database and in SQL databases, and within a
// source in different namespaces. A query whose relation selections cross
// those boundaries is split into one query plan per island (the root unit
// first) and the join edges that tell merge_federated how to put the rows
// back together. Every unit is planned with the caller's context, so each
// gets its own permission checks and row conditions.
#pragma once

#include "env/plan_env.hpp"
#include "json/json.hpp"

#include <string_view>

namespace kelvara::federation::plan {

// {"degraded", "join", "kind", "maxRowsPerSource", "postprocess", "root",
// "sources"}. Fails with the configuration, parser, context and permission
// messages, on a cut relation of another cardinality than one/many, on a
// host pipeline that would have to cross a cut, and with any unit's
// planning error.
Json plan_federated(const env::PlanEnv& env, std::string_view gql, Json params, const Json& ds_config);

}  // namespace kelvara::federation::plan
