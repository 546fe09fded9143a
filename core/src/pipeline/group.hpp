// Grouped queries: the root argument "group" (keys and aggregate aliases)
// with its having, ordering and paging becomes one "$group" pipeline whose
// rows hold exactly the selected keys and aliases.
//
// A key may go through a to-one relation ("customer.region"); its join
// carries the related model's row restrictions, and both the relation and
// the related field must be readable, so grouping never reveals values a
// plain read would hide.
#pragma once

#include "env/plan_env.hpp"
#include "json/json.hpp"
#include "schema/definition.hpp"
#include "types/names.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvara::pipeline::group {

using env::PlanEnv;
using schema::Schema;

struct AggDef {
    std::string op;                    // "$count", "$sum", "$avg", "$min", "$max"
    std::optional<std::string> field;  // absent for "$count" over rows
};

struct GroupSpec {
    std::vector<std::string> by;                       // in the order given
    std::vector<std::pair<std::string, AggDef>> aggs;  // ascending alias order
    bool is_key(std::string_view name) const;
    const AggDef* agg(std::string_view alias) const;
};

// Throws the first problem of the value.
GroupSpec parse(const Schema& schema, const Json& value, const PlanEnv& env);

// Under a context every key and aggregated field must be readable; a key
// through a relation needs the relation, the related model and the related
// field to be readable. Throws "ERR_PERMISSION:无访问权限".
void validate_read_permission(const PlanEnv& env, const Schema& schema, const GroupSpec& spec);

// Throws when the having is not an object over keys and aliases.
void validate_having(const GroupSpec& spec, const Json& having);

struct StageArgs {
    const Json* condition = nullptr;
    const Json* having = nullptr;
    const Json* sort = nullptr;
    const Json* skip = nullptr;
    const Json* limit = nullptr;
};

JsonArray build_stages(const PlanEnv& env, const GroupSpec& spec, const std::vector<std::string>& fields,
                       bool no_relations, const Schema& schema, const StageArgs& args);

// The accumulator of one aggregate.
Json acc_expr(const AggDef& agg);

// The names in a having condition for which `pred` holds, through
// "$and"/"$or"/"$nor"; other operators are skipped.
void collect_having_agg_refs(const Json& value, const std::function<bool(std::string_view)>& pred, NameSet& out);

}  // namespace kelvara::pipeline::group
