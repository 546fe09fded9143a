// Relation predicates in write conditions. A write command cannot join, so
// such a write is split in two: a "preCommand" aggregate that collects the
// ids of the matching documents, and the write itself, whose filter selects
// exactly those ids through the placeholder the host replaces.
#pragma once

#include "env/plan_env.hpp"
#include "json/json.hpp"
#include "schema/definition.hpp"

#include <optional>

namespace kelvara::command::write {

struct RelPredMutation {
    Json pre;     // the id-collecting aggregate
    Json filter;  // {"_id": {"$in": "__REL_PRED_IDS__"}}
};

// Nothing when the condition holds no predicate (at any depth). Relation
// paths ("posts.status") are refused as on reads.
std::optional<RelPredMutation> plan_rel_pred_mutation(const env::PlanEnv& env, const schema::Schema& schema,
                                                      const Json& condition);

}  // namespace kelvara::command::write
