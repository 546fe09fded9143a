// Binding relation filters: a "$lookup" named "__rp{n}__{relation}" whose
// sub-pipeline matches the related rows (and, through "__rn{i}__{relation}"
// lookups, their own related rows), groups them and keeps the group when it
// passes the having. The root condition tests the lookup's array by a key
// under the same name; SQL writes the whole as one [NOT] EXISTS.
#include "dialect/read_sql/bind_parts.hpp"

#include "dialect/column_ref.hpp"
#include "dialect/filter.hpp"
#include "error/core_error.hpp"
#include "format/pipeline.hpp"

#include <algorithm>

namespace kelvara::dialect::read_sql::bind_parts {

namespace {

namespace fmt = format;

// A nested filter while its condition is gathered: keys of the related
// rows' condition that start with its "as" move into it.
struct PendingNested {
    std::string as;
    std::string relation;
    const schema::RelationDef* rel;
    std::optional<Json> condition;
};

bool is_logical(std::string_view key) { return key == fmt::kAnd || key == fmt::kOr || key == fmt::kNor; }

FilterAggregate bind_aggregate(const schema::Schema& target, const std::string& name, const Json& acc) {
    // The accumulator must be an object with exactly one operator key, such as {"$avg": "$score"};
    // anything else is refused before the operator is read.
    if (!acc.is_object() || acc.size() != 1) throw CoreError("关系聚合谓词累积器必须恰有一个算子键");
    const auto& [op, v] = *acc.get_ref<const JsonObject&>().begin();
    // Maps a "$field" reference to a scalar column of the related model and builds the aggregate;
    // a field without a scalar column is refused.
    auto on = [&](AggFn fn, const std::string& ref) {
        // Drops the leading '$', so "$score" is looked up as "score".
        const std::string f = ref.substr(1);
        const auto col = scalar_column(target, f);
        if (!col) throw CoreError("关系聚合谓词聚合字段 " + quoted(f) + " 无法映射到标量列");
        return FilterAggregate{name, fn, f, *col};
    };
    // A reference is a string of at least two characters starting with '$', so a bare "$" is not
    // one.
    auto is_ref = [](const Json& x) { return x.is_string() && x.str().size() > 1 && x.str().front() == '$'; };
    if (op == fmt::kSum) {
        // {"$sum": 1} counts rows; only the integer 1 takes this path, so {"$sum": 2} falls
        // through and is refused.
        if (v.is_number_integer() && v.get<std::int64_t>() == 1) return FilterAggregate{name, AggFn::CountAll, "", ""};
        if (is_ref(v)) return on(AggFn::Sum, v.get<std::string>());
        // The field is prefixed with '$' only because `on` strips the first character again.
        if (auto f = non_null_count_field(v)) return on(AggFn::CountField, "$" + *f);
        throw CoreError("关系聚合谓词无法翻译 $sum 累积器 " + json_text(v));
    }
    if (op == fmt::kAvg || op == fmt::kMin || op == fmt::kMax) {
        if (!is_ref(v)) throw CoreError("关系聚合谓词 " + op + " 累积器必须带字段引用");
        return on(op == fmt::kAvg ? AggFn::Avg : op == fmt::kMin ? AggFn::Min : AggFn::Max, v.get<std::string>());
    }
    throw CoreError("关系聚合谓词不支持的累积器 " + op + "（白名单 $count/$sum/$avg/$min/$max）");
}

// Searches arrays and objects to any depth for a key that starts with a nested alias followed by
// '.', and stores the first such key in *found; scalars never match.
bool mentions_nested(const Json& v, const std::vector<PendingNested>& nested, std::string* found) {
    if (v.is_array()) {
        for (const Json& e : v)
            if (mentions_nested(e, nested, found)) return true;
        return false;
    }
    if (!v.is_object()) return false;
    for (const auto& [k, x] : v.get_ref<const JsonObject&>()) {
        for (const PendingNested& n : nested)
            if (k.starts_with(n.as + ".")) {
                *found = k;
                return true;
            }
        if (mentions_nested(x, nested, found)) return true;
    }
    return false;
}

// Flattens "$and" conjuncts and moves the keys of nested relations into
// their conditions. A moved key joins what the nested condition already
// holds (the nested model's row restrictions) rather than replacing it.
void split(const Json& cond, std::vector<PendingNested>& nested, JsonArray& rest) {
    // Only a one-key {"$and": [...]} object is flattened, each conjunct split on its own; an
    // object holding "$and" beside other keys is handled key by key below.
    if (cond.is_object() && cond.size() == 1) {
        const Json* all = json::member(cond, fmt::kAnd);
        if (all && all->is_array()) {
            for (const Json& e : *all) split(e, nested, rest);
            return;
        }
    }
    // A non-object conjunct cannot hold nested keys and stays as it is.
    if (!cond.is_object()) {
        rest.push_back(cond);
        return;
    }
    // Collects the keys of this object that stay on the related rows.
    Json kept = Json::object();
    for (const auto& [k, v] : cond.get_ref<const JsonObject&>()) {
        auto it = std::find_if(nested.begin(), nested.end(),
                               [&](const PendingNested& n) { return k.starts_with(n.as + "."); });
        if (it != nested.end()) {
            Json moved = Json::object();
            // Strips the alias and its dot: with as "__rn0__tags", the key "__rn0__tags.name"
            // becomes "name".
            moved[k.substr(it->as.size() + 1)] = v;
            if (!it->condition) {
                it->condition = std::move(moved);
            } else {
                // The new key joins the existing condition under one "$and": an existing {"$and":
                // [a]} becomes {"$and": [a, moved]}, and any other condition c becomes {"$and":
                // [c, moved]}.
                Json items = Json::array();
                const Json* inner = it->condition->is_object() && it->condition->size() == 1
                                        ? json::member(*it->condition, fmt::kAnd)
                                        : nullptr;
                if (inner && inner->is_array()) items = *inner;
                else items.push_back(*it->condition);
                items.push_back(std::move(moved));
                Json merged = Json::object();
                merged[std::string(fmt::kAnd)] = std::move(items);
                it->condition = std::move(merged);
            }
            continue;
        }
        std::string found;
        // A key that stays at this level must not hold a nested key anywhere inside its value, as
        // in a "$or" or "$nor" group, because that key could not be moved into the nested
        // condition.
        if (mentions_nested(v, nested, &found) || (is_logical(k) && mentions_nested(v, nested, &found)))
            throw CoreError("嵌套关系条件 " + quoted(found) +
                            " 出现在逻辑组（$or/$nor）内，SQL 下推无法与 Mongo 语义逐字节对齐（内部不变量破裂）");
        kept[k] = v;
    }
    // An object whose keys all moved adds nothing to the remaining condition.
    if (!kept.empty()) rest.push_back(std::move(kept));
}

}  // namespace

// Recognised only by the prefix of the lookup's "as"; a lookup without a string "as" is not a
// relation filter.
bool is_relation_filter(const Json& lookup) {
    const auto as = json::string_member(lookup, fmt::kAs);
    return as && as->starts_with(fmt::kRelationFilterAlias);
}

RelationFilter bind_relation_filter(const Json& lookup, const schema::Schema& root,
                                    const schema::Registry& registry, std::string* as_out) {
    const auto as = json::string_member(lookup, fmt::kAs);
    if (!as) throw CoreError("关系聚合谓词 $lookup 缺少 as");
    const auto relation = fmt::relation_of_alias(*as, fmt::kRelationFilterAlias);
    if (!relation) throw CoreError("关系聚合谓词 $lookup.as " + quoted(*as) + " 形态非法");
    const schema::RelationDef* rel = root.relation(*relation);
    if (!rel)
        throw CoreError("关系聚合谓词引用的关系 " + quoted(*relation) + " 未在 schema " + quoted(root.name) + " 中定义");
    // The related model is the one the root's relation points to; nested relations below are
    // looked up on it, not on the root.
    const schema::Schema& target = registry.get(rel->model);
    *as_out = *as;
    RelationFilter p;
    p.relation = std::string(*relation);
    p.target = table_of(target);

    const Json* sub = json::member(lookup, fmt::kPipeline);
    static const Json kNone = Json::array();
    // A missing or non-array pipeline is read as empty, so it fails the "$group" search below.
    const Json& stages = sub && sub->is_array() ? *sub : kNone;
    // The first stage with a "$group" key splits the pipeline: the stages before it describe the
    // related rows and those after it hold the having.
    auto group_at = std::find_if(stages.begin(), stages.end(),
                                 [](const Json& s) { return json::member(s, fmt::kGroup) != nullptr; });
    if (group_at == stages.end()) throw CoreError("关系聚合谓词 $lookup 子 pipeline 缺少 $group");
    std::vector<PendingNested> nested;
    Json before = Json::array();
    // Before the group, every "$lookup" stage is taken as a nested filter, and every other stage
    // is kept for the related rows' condition.
    for (auto it = stages.begin(); it != group_at; ++it) {
        if (const Json* nl = json::member(*it, fmt::kLookup)) {
            const auto nas = json::string_member(*nl, fmt::kAs);
            const std::string nas_s = nas ? *nas : std::string();
            const auto nrel_name = fmt::relation_of_alias(nas_s, fmt::kNestedFilterAlias, true);
            if (!nrel_name)
                throw CoreError("关系聚合谓词内层 $lookup.as " + quoted(nas_s) + " 形态非法（应为 __rn{序号}__{关系名}）");
            const schema::RelationDef* nrel = target.relation(*nrel_name);
            if (!nrel)
                throw CoreError("关系聚合谓词嵌套关系 " + quoted(*nrel_name) + " 未在 schema " + quoted(target.name) +
                                " 中定义");
            const Json* np = json::member(*nl, fmt::kPipeline);
            // A nested filter starts with the restrictions of its own pipeline; split later adds
            // the keys moved from the related rows' condition.
            nested.push_back({nas_s, std::string(*nrel_name), nrel, np ? lookup_condition(*np) : std::nullopt});
            continue;
        }
        before.push_back(*it);
    }
    if (auto cond = lookup_condition(before)) {
        JsonArray rest;
        split(*cond, nested, rest);
        // No remaining conjunct leaves the condition unset, one is used as it is, and several are
        // joined under "$and".
        if (rest.size() == 1) {
            p.condition = std::move(rest.front());
        } else if (rest.size() > 1) {
            Json all = Json::object();
            all[std::string(fmt::kAnd)] = Json(std::move(rest));
            p.condition = std::move(all);
        }
    }
    // This dereference cannot fail, because group_at was chosen for having this member.
    const Json& group = *json::member(*group_at, fmt::kGroup);
    if (!group.is_object()) throw CoreError("关系聚合谓词 $group 阶段必须是对象");
    for (const auto& [alias, acc] : group.get_ref<const JsonObject&>())
        if (alias != "_id") p.aggregates.push_back(bind_aggregate(target, alias, acc));
    if (p.aggregates.empty()) throw CoreError("关系聚合谓词 $group 没有聚合列");
    bool found = false;
    // Only the first "$match" after the group is taken as the having; a "$facet" counts only when
    // it comes before that match.
    for (auto it = group_at + 1; it != stages.end(); ++it) {
        if (json::member(*it, fmt::kFacet)) p.judges_empty = true;
        if (const Json* m = json::member(*it, fmt::kMatch)) {
            p.having = *m;
            found = true;
            break;
        }
    }
    if (!found) throw CoreError("关系聚合谓词 $lookup 子 pipeline 缺少 $group 之后的 $match（having）");

    // Both ends of the correlation and of every nested filter are plain columns.
    const auto parent_key = scalar_column(root, rel->local_field);
    // The local field must map to a scalar column and must not also name a relation of the root.
    if (!parent_key || root.relation(rel->local_field))
        throw CoreError("关系聚合谓词 " + quoted(*as) + " 的本地键 " + quoted(rel->local_field) + " 无法映射到根表标量列");
    const auto child_key = scalar_column(target, rel->foreign_field);
    if (!child_key)
        throw CoreError("关系聚合谓词 " + quoted(*as) + " 的外键 " + quoted(rel->foreign_field) + " 无法映射到子表标量列");
    p.local_column = *parent_key;
    p.foreign_column = *child_key;
    // For each nested filter, its local key is read on the related model and its foreign key on
    // the nested model, the third table down.
    for (PendingNested& n : nested) {
        const schema::Schema& nt = registry.get(n.rel->model);
        const auto nl = scalar_column(target, n.rel->local_field);
        if (!nl)
            throw CoreError("关系聚合谓词 " + quoted(*as) + " 的嵌套关系 " + quoted(n.relation) + " 本地键 " +
                            quoted(n.rel->local_field) + " 无法映射到子表标量列");
        const auto nf = scalar_column(nt, n.rel->foreign_field);
        if (!nf)
            throw CoreError("关系聚合谓词 " + quoted(*as) + " 的嵌套关系 " + quoted(n.relation) + " 外键 " +
                            quoted(n.rel->foreign_field) + " 无法映射到孙表标量列");
        // Nested filters keep the order in which their lookups appeared in the pipeline.
        p.nested.push_back({table_of(nt), *nl, *nf, std::move(n.condition)});
    }
    return p;
}

// Walks the root condition, including arrays and "$and"/"$or"/"$nor" groups, and records every key
// that names a relation filter, whatever group it sits in.
void bind_filter_keys(const Json& condition, const std::vector<std::string>& filter_as, Select& select) {
    if (condition.is_array()) {
        for (const Json& e : condition.get_ref<const JsonArray&>()) bind_filter_keys(e, filter_as, select);
        return;
    }
    if (!condition.is_object()) return;
    for (const auto& [key, cond] : condition.get_ref<const JsonObject&>()) {
        if (is_logical(key)) {
            bind_filter_keys(cond, filter_as, select);
            continue;
        }
        if (!std::string_view(key).starts_with(fmt::kRelationFilterAlias)) continue;
        // The test may name an element of the array ("__rp0__posts.0").
        const std::size_t dot = key.rfind('.');
        // A key without a dot is used whole as the lookup alias.
        const std::string_view base = dot == std::string::npos ? std::string_view(key) : std::string_view(key).substr(0, dot);
        const auto it = std::find(filter_as.begin(), filter_as.end(), base);
        if (it == filter_as.end()) throw CoreError("关系聚合谓词代理字段 " + quoted(key) + " 没有对应的 $lookup");
        const Json* exists = json::member(cond, "$exists");
        if (!exists || !exists->is_boolean())
            throw CoreError("关系聚合谓词代理字段 " + quoted(key) + " 的条件非法（须为 {\"$exists\": bool}）");
        // The index into filter_as selects the filter: {"$exists": true} keeps the test as it is,
        // and {"$exists": false} negates it. A key that appears twice keeps its last use.
        select.filter_keys[key] = FilterUse{static_cast<std::size_t>(it - filter_as.begin()), !exists->get<bool>()};
    }
}

}  // namespace kelvara::dialect::read_sql::bind_parts
