// Relation aggregate predicates in a condition: a relation name used as a
// condition key tests the related documents of each candidate ("has at
// least three published posts", or, under "$not", "has none").
//
// Each predicate becomes one "$lookup" whose sub-pipeline selects the
// related documents the caller may read, groups them per parent and keeps
// the group when it passes the predicate's having; the condition tests that
// lookup's array instead. A parent without related documents is judged on
// the empty group (count 0, other aggregates null), so "fewer than 3" and
// "count = 0" keep it.
#pragma once

#include "env/plan_env.hpp"
#include "json/json.hpp"
#include "pipeline/group.hpp"
#include "schema/definition.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvara::pipeline::relation_filter {

using env::PlanEnv;
using schema::Schema;

struct NestedRelFilter {
    std::string relation;
    std::string alias;  // "__rn{i}__{relation}"
    std::string model;
    std::string local_field;
    std::string foreign_field;
    Json condition;
};

struct RelPredicate {
    std::string relation;
    std::string alias;  // "__rp{n}__{relation}"
    std::string target;
    std::string local_field;
    std::string foreign_field;
    std::vector<NestedRelFilter> nested;
    std::vector<std::pair<std::string, group::AggDef>> aggs;
    Json having;
    std::optional<Json> filter;
    bool negated = false;
};

struct Plan {
    JsonArray stages;
    std::vector<RelPredicate> preds;
    Json match;
};

// Nothing when the condition holds no predicate. Throws the first problem.
std::optional<Plan> plan(const PlanEnv& env, const Schema& schema, const Json& condition);

// {"$and": items(a) + [b]}.
Json merge_and(const Json& a, Json b);

// The having holds for a parent without related rows (counts 0, other
// aggregates null). Operators it cannot judge count as not holding.
bool holds_for_empty(const Json& having, const std::vector<std::pair<std::string, group::AggDef>>& aggs);

}  // namespace kelvara::pipeline::relation_filter
