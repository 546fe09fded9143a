// Flattening a pipeline's relation lookups into a join list.
#include "dialect/select/lookup_join.hpp"

#include "dialect/filter.hpp"
#include "format/pipeline.hpp"

#include <limits>

namespace kelvara::dialect::select::lookup_join {

namespace {

// Copies the string member, or yields an empty string when string_member finds nothing, so callers
// can splice the result into warnings and lookups without a check.
JsonString string_or_empty(const Json& obj, std::string_view key) {
    const auto s = json::string_member(obj, key);
    return s ? *s : JsonString();
}

// The planner's own correlation with the parent, which the ON clause carries:
// exactly {"$expr": {"$eq" | "$in": ["$field", "$$variable"]}}. Any other
// "$expr" stays in the condition, where the filter translator refuses it,
// so a caller's condition is never dropped for mentioning a variable.
bool correlated(const Json& condition) {
    if (!condition.is_object() || condition.size() != 1) return false;
    const Json* expr = json::member(condition, format::kExpr);
    if (expr == nullptr || !expr->is_object() || expr->size() != 1) return false;
    const Json* args = json::member(*expr, format::kEq);
    // "$eq" is tried first and "$in" only when "$eq" is absent; because the "$expr" object must
    // have exactly one key, at most one of the two can be present.
    if (args == nullptr) args = json::member(*expr, format::kIn);
    if (args == nullptr || !args->is_array() || args->size() != 2) return false;
    const Json& field = (*args)[0];
    const Json& variable = (*args)[1];
    // For example, {"$expr": {"$eq": ["$user_id", "$$id"]}} is a correlation, but {"$expr":
    // {"$eq": ["$a", "$b"]}} is not, because its second operand lacks the "$$" prefix.
    return field.is_string() && variable.is_string() && field.str().starts_with("$") &&
           variable.str().starts_with("$$");
}

}  // namespace

// A lookup qualifies only when "as" starts with "_", the rest names a compute that has an
// aggregate, and that aggregate's relation exists on `schema`. For example, "as": "_order_count"
// looks up the compute "order_count". In every other case it returns nullopt, and the caller
// treats the lookup as a plain join.
std::optional<ComputeAgg> resolve_compute_agg(const schema::Schema& schema, const Json& lookup) {
    const auto as = json::string_member(lookup, format::kAs);
    if (as == nullptr || as->empty() || as->front() != '_') return std::nullopt;
    const std::string name(as->substr(1));
    const schema::ComputeDef* compute = schema.compute(name);
    if (compute == nullptr || !compute->agg) return std::nullopt;
    const schema::RelationDef* rel = schema.relation(compute->agg->relation);
    if (rel == nullptr) return std::nullopt;
    ComputeAgg out;
    out.name = name;
    out.rel = compute->agg->relation;
    out.target = rel->model;
    out.local_field = rel->local_field;
    out.foreign_field = rel->foreign_field;
    out.op = compute->agg->op;
    out.field = compute->agg->field;
    const Json* sub = json::member(lookup, format::kPipeline);
    // Only the non-correlating "$match" filters of the sub-pipeline become the aggregate's row
    // condition; a missing or non-array pipeline leaves the condition empty.
    if (sub != nullptr && sub->is_array()) out.condition = lookup_extra_condition(*sub);
    return out;
}

// An unsigned value above INT64_MAX, such as 2^63, yields nullopt instead of wrapping to a
// negative number. Floats and non-numbers also yield nullopt, so "$limit": 5.0 is not taken.
std::optional<std::int64_t> int_arg(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// A relation named by `as` wins over any match on `from`. The fallback takes the first hit in the
// iteration order of schema.relations, so when two relations point to the same model, the first
// one listed is chosen. rel_name is written only on success.
const schema::RelationDef* resolve_join(const schema::Schema& schema, const schema::Registry& registry,
                                        std::string_view as, std::string_view from, std::string* rel_name) {
    if (const schema::RelationDef* rel = schema.relation(as)) {
        *rel_name = std::string(as);
        return rel;
    }
    for (const auto& [name, rel] : schema.relations) {
        const schema::Schema* target = registry.find(rel.model);
        if (rel.model == from || (target != nullptr && target->collection == from)) {
            *rel_name = name;
            return &rel;
        }
    }
    return nullptr;
}

// Each "$match" stage with an array "$and" contributes its non-correlated elements; any other
// "$match" contributes itself unless it is a correlation. For example, [{"$match": {"$and": [corr,
// {"x": 1}]}}, {"$match": {"y": 2}}] gives {"$and": [{"x": 1}, {"y": 2}]}; a single survivor is
// returned bare.
std::optional<Json> lookup_extra_condition(const Json& stages) {
    std::vector<const Json*> conditions;
    if (stages.is_array())
        for (const Json& stage : stages.get_ref<const JsonArray&>()) {
            const Json* match = json::member(stage, format::kMatch);
            if (match == nullptr || !match->is_object()) continue;
            const Json* all = json::member(*match, format::kAnd);
            if (all != nullptr && all->is_array()) {
                for (const Json& c : all->get_ref<const JsonArray&>())
                    if (!correlated(c)) conditions.push_back(&c);
            } else if (!correlated(*match)) {
                conditions.push_back(match);
            }
        }
    if (conditions.empty()) return std::nullopt;
    if (conditions.size() == 1) return *conditions.front();
    Json list = Json::array();
    for (const Json* c : conditions) list.push_back(*c);
    Json out = Json::object();
    out[std::string(format::kAnd)] = std::move(list);
    return out;
}

void collect_lookup(const schema::Schema& schema, const schema::Registry& registry, const Json& lookup,
                    std::optional<std::size_t> parent, const std::vector<std::string>& parent_path,
                    const std::vector<bool>& parent_ones, std::vector<Join>& joins, std::vector<std::string>& warnings) {
    const std::string& as = string_or_empty(lookup, format::kAs);
    const std::string& from = string_or_empty(lookup, format::kFrom);
    std::string rel_name;
    const schema::RelationDef* rel = resolve_join(schema, registry, as, from, &rel_name);
    if (rel == nullptr) {
        warnings.push_back("$lookup 关系 " + as + " 无法匹配 schema，跳过 JOIN");
        return;
    }
    // The static empty array lets both stage loops below run harmlessly when the lookup has no
    // usable sub-pipeline.
    static const Json no_stages = Json::array();
    const Json* sub = json::member(lookup, format::kPipeline);
    const Json& stages = sub != nullptr && sub->is_array() ? *sub : no_stages;

    Join join;
    join.parent = parent;
    join.rel = rel_name;
    join.as = as;
    join.target = rel->model;
    join.local_field = rel->local_field;
    join.foreign_field = rel->foreign_field;
    join.one = rel->rel_type == format::kRelOne;
    join.path = parent_path;
    join.path.push_back(rel_name);
    join.ones = parent_ones;
    join.ones.push_back(join.one);
    join.condition = lookup_extra_condition(stages);
    for (const Json& stage : stages.get_ref<const JsonArray&>()) {
        if (const Json* s = json::member(stage, format::kSort); s != nullptr && !join.sort) join.sort = *s;
        // When a "$skip" or "$limit" is not an integer, int_arg leaves the optional empty, so the
        // guard stays open and a later integer stage of the same kind is taken instead.
        if (const Json* s = json::member(stage, format::kSkip); s != nullptr && !join.skip) join.skip = int_arg(*s);
        if (const Json* s = json::member(stage, format::kLimit); s != nullptr && !join.limit) join.limit = int_arg(*s);
        if (const Json* s = json::member(stage, format::kProject); s != nullptr && s->is_object()) join.project = *s;
    }
    // A negative value is dropped, so "$limit": -1 behaves as no limit and leaves windowed()
    // false.
    if (join.skip && *join.skip < 0) join.skip.reset();
    if (join.limit && *join.limit < 0) join.limit.reset();

    // The index is taken before push_back, so it equals the new join's position. path and ones are
    // copied out because `join` is moved away next, and the recursive calls below may reallocate
    // `joins`.
    const std::size_t index = joins.size();
    const std::vector<std::string> path = join.path;
    const std::vector<bool> ones = join.ones;
    joins.push_back(std::move(join));

    const schema::Schema& target = registry.get(rel->model);
    for (const Json& stage : stages.get_ref<const JsonArray&>()) {
        const Json* nested = json::member(stage, format::kLookup);
        if (!nested) continue;
        // An aggregate compute of the related rows is a value of each row,
        // not a join of raw rows.
        if (auto agg = resolve_compute_agg(target, *nested)) {
            // The join is reached through joins[index] each time, not through a held reference,
            // because recursive calls earlier in this loop may have grown the vector.
            joins[index].computes.push_back(std::move(*agg));
            continue;
        }
        // Children recurse with the target schema and this join's index as their parent. The list
        // therefore comes out depth-first in pre-order, and every parent precedes its children.
        collect_lookup(target, registry, *nested, index, path, ones, joins, warnings);
    }
}

}  // namespace kelvara::dialect::select::lookup_join
