// Relation lookups: the "$lookup" stage that joins one relation selection
// (recursively, with its own nested selections) and the stages that compute
// aggregate computed fields over a relation.
//
// Row-level read restrictions of the joined model (owner condition, RBAC
// row condition) are pushed into every lookup's first "$match", so a join
// never shows rows the caller could not read directly. Nesting limits are
// checked before a level is built: an over-deep query fails, it is never
// cut short.
#pragma once

#include "env/access.hpp"
#include "env/plan_env.hpp"
#include "json/json.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::pipeline::lookup {

using env::PlanEnv;
using schema::RelationDef;
using schema::Schema;

inline constexpr std::size_t kMaxDepth = 10;         // relation levels, standard profile
inline constexpr std::size_t kMaxDepthT2q = 3;       // relation levels, text2query
inline constexpr std::size_t kMaxPagingDepth = 4;    // paged levels along one path

// {"$cond": [{"$isArray": L}, L, []]} for an array local field, else
// {"$ifNull": [L, null]}, with L = "$" + local field.
Json rel_let_expr(std::string_view local_field, bool is_array);

// {"$expr": {"$in" | "$eq": ["$" + foreign field, "$$" + let variable]}}.
Json rel_match_expr(std::string_view foreign_field, std::string_view let_var, bool is_array);

// {"$unwind": {"path": "$" + name, "preserveNullAndEmptyArrays": true}},
// which follows the lookup of every to-one relation selection.
Json unwind_stage(std::string_view name);

// The model declares `field` with type "array".
bool is_array_local_field(const Schema& schema, std::string_view field);

// Appends the row restrictions of a view for reading: the owner condition,
// then the RBAC row condition, each when one applies.
void push_row_conditions(JsonArray& conditions, const env::AccessView& access);

// Throws "关系 \"{name}\" 未在 schema \"{model}\" 中定义".
[[noreturn]] void fail_undeclared_relation(std::string_view name, std::string_view model);

// One relation selection to join: the selection `name` of `parent`, over
// the declared `relation`. `depth` counts relation levels above this one,
// `paging_depth` the levels above that page (limit or skip set).
struct LookupLevel {
    std::string_view name;
    const ast::RelAst& selection;
    const RelationDef& relation;
    const Schema& parent;
    std::size_t depth = 0;
    std::size_t paging_depth = 0;
};

// The "$lookup" stage of one level. Throws CoreError with the first
// problem: the target model's lookup, nesting limits, condition and sort
// validation, undeclared nested relations.
Json build_lookup(const PlanEnv& env, const Json& params, const LookupLevel& level);

// The stages of the aggregate computed fields of `schema` named in
// `selected` and readable for the caller: one "$lookup" each, in
// declaration order, then one "$addFields". Empty when none applies.
// Throws a read refusal.
JsonArray build_agg_stages(const PlanEnv& env, const Schema& schema, const NameSet& selected);

// The aggregate computed fields of `schema` that a sort names, by a key "C"
// or a path "C.x" below it.
NameSet sorted_aggregates(const Schema& schema, const Json* sort);

// The aggregate stages of one level: the computes selected by `fields` and
// those the sort orders by. A sort by an aggregate needs its value before
// the "$sort" stage (`before_order`), and is refused with
// "ERR_PERMISSION:无访问权限" when the caller may not read that compute:
// ordering by a value reveals it.
struct LevelAggregates {
    JsonArray stages;
    bool before_order = false;
};
LevelAggregates level_aggregates(const PlanEnv& env, const Schema& schema, const std::vector<std::string>& fields,
                                 const Json* sort);

}  // namespace kelvara::pipeline::lookup
