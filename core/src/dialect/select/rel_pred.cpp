/*
 * Turns relation aggregate predicate lookups (a "$lookup" whose "as" carries the reserved prefix)
 * into correlated EXISTS subqueries. parse reads such a lookup into an SqlRelPredicate: the
 * relation and its keys, the row filter before the first "$group", the nested relation lookups,
 * the accumulators rendered as SQL aggregates, and the first "$match" after the group as HAVING.
 * split moves filter keys addressed to nested aliases into those nested relations' conditions.
 * PredResolver::resolve later meets a filter key naming the predicate's alias with {"$exists":
 * bool} and emits [NOT] EXISTS over the child table, threading the caller's counter through every
 * sub-translation.
 */
#include "dialect/select/rel_pred.hpp"

#include "dialect/aggregate_sql.hpp"
#include "dialect/column_ref.hpp"
#include "dialect/select/group_agg.hpp"
#include "dialect/select/lookup_join.hpp"
#include "error/core_error.hpp"
#include "format/pipeline.hpp"

#include <algorithm>

namespace kelvara::dialect::select::rel_pred {

namespace {

namespace fmt = format;
using group_agg::non_null_count_field;


// "__rp0__orders" gives "orders"; nothing when the form is wrong.
std::optional<std::string> relation_of(std::string_view as, std::string_view prefix) {
    if (!as.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = as.substr(prefix.size());
    // Only the first "__" after the prefix splits the string, so the relation name may itself
    // contain "__": "__rp0__a__b" gives "a__b". The part between the prefix and the separator is
    // not checked here.
    const std::size_t sep = rest.find("__");
    if (sep == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(sep + 2));
}

bool is_logical(std::string_view key) { return key == fmt::kAnd || key == fmt::kOr || key == fmt::kNor; }


// Fields resolve against the target model under alias "c", the child alias that resolve's subquery
// uses. {"$sum": 1} becomes COUNT(*), {"$sum": "$f"} a sum, and a form accepted by
// non_null_count_field a count of the field. "$avg", "$min" and "$max" need a "$field" reference,
// and any other operator throws.
std::string acc_to_sql(const Dialect& d, const schema::Schema& target, const Json& acc) {
    if (!acc.is_object() || acc.size() != 1) throw CoreError("关系聚合谓词累积器必须恰有一个算子键");
    const auto& [op, v] = *acc.get_ref<const JsonObject&>().begin();
    auto agg = [&](AggFn fn, const std::string& ref) {
        // Dropping the leading "$" gives the field name. A field with no scalar column, such as a
        // relation, throws instead of silently losing the accumulator.
        const std::string f = ref.substr(1);
        const auto col = scalar_column(target, f);
        if (!col) throw CoreError("关系聚合谓词聚合字段 " + quoted(f) + " 无法映射到标量列");
        return aggregate_sql(d, fn, "c." + quote_ident(d, *col), target, f);
    };
    auto is_ref = [](const Json& x) { return x.is_string() && x.str().size() > 1 && x.str().front() == '$'; };
    if (op == fmt::kSum) {
        // Only the integer literal 1 counts rows; 2 or 1.0 falls through to the reference and
        // non-null-count checks and otherwise throws.
        if (v.is_number_integer() && v.get<std::int64_t>() == 1) return "COUNT(*)";
        if (is_ref(v)) return agg(AggFn::Sum, v.get<std::string>());
        if (auto f = non_null_count_field(v)) return agg(AggFn::CountField, "$" + *f);
        throw CoreError("关系聚合谓词无法翻译 $sum 累积器 " + json_text(v));
    }
    if (op == fmt::kAvg || op == fmt::kMin || op == fmt::kMax) {
        if (!is_ref(v)) throw CoreError("关系聚合谓词 " + op + " 累积器必须带字段引用");
        return agg(op == fmt::kAvg ? AggFn::Avg : op == fmt::kMin ? AggFn::Min : AggFn::Max, v.get<std::string>());
    }
    throw CoreError("关系聚合谓词不支持的累积器 " + op + "（白名单 $count/$sum/$avg/$min/$max）");
}

// Flattens "$and" conjuncts and moves the keys of nested relations into
// their conditions. A moved key joins what the nested condition already
// holds (the nested model's row restrictions) rather than replacing it.
void split(const Json& cond, std::vector<SqlNested>& nested, JsonArray& rest);

// Walks arrays and objects at any depth, looking for a key that starts with a nested alias plus
// "."; the first such key goes to *found for the error message.
bool mentions_nested(const Json& v, const std::vector<SqlNested>& nested, std::string* found) {
    if (v.is_array()) {
        for (const Json& e : v)
            if (mentions_nested(e, nested, found)) return true;
        return false;
    }
    if (!v.is_object()) return false;
    for (const auto& [k, x] : v.get_ref<const JsonObject&>()) {
        for (const SqlNested& n : nested)
            if (k.starts_with(n.as + ".")) {
                *found = k;
                return true;
            }
        if (mentions_nested(x, nested, found)) return true;
    }
    return false;
}

// With nested alias "__rn0__items", the conjunct {"__rn0__items.qty": {"$gt": 1}} moves as {"qty":
// {"$gt": 1}} into that nested condition, while {"status": "a"} stays in rest. An existing nested
// condition becomes {"$and": [existing, moved]}; if it is already a single-key "$and", the moved
// item is appended to its list. A nested key found deeper than the top level throws.
void split(const Json& cond, std::vector<SqlNested>& nested, JsonArray& rest) {
    // Only a single-key "$and" is flattened. {"$and": [...], "x": 1} falls through, and its "$and"
    // is then treated as an ordinary key below.
    if (cond.is_object() && cond.size() == 1) {
        const Json* all = json::member(cond, fmt::kAnd);
        if (all && all->is_array()) {
            for (const Json& e : *all) split(e, nested, rest);
            return;
        }
    }
    if (!cond.is_object()) {
        rest.push_back(cond);
        return;
    }
    Json kept = Json::object();
    for (const auto& [k, v] : cond.get_ref<const JsonObject&>()) {
        // Requiring alias + "." keeps "__rn0__items" from capturing a key such as "__rn0__itemsX".
        auto it = std::find_if(nested.begin(), nested.end(), [&](const SqlNested& n) { return k.starts_with(n.as + "."); });
        if (it != nested.end()) {
            Json moved = Json::object();
            moved[k.substr(it->as.size() + 1)] = v;
            if (!it->condition) {
                it->condition = std::move(moved);
            } else {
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
        if (mentions_nested(v, nested, &found) || (is_logical(k) && mentions_nested(v, nested, &found)))
            throw CoreError("嵌套关系条件 " + quoted(found) +
                            " 出现在逻辑组（$or/$nor）内，SQL 下推无法与 Mongo 语义逐字节对齐（内部不变量破裂）");
        kept[k] = v;
    }
    // A conjunct whose keys all moved adds nothing to rest.
    if (!kept.empty()) rest.push_back(std::move(kept));
}

}  // namespace

bool is_pred_lookup(const Json& lookup) {
    const auto as = json::string_member(lookup, fmt::kAs);
    // The whole prefix is reserved: a caller's lookup named like a
    // predicate ("__rp" itself included) is parsed as one, and refused
    // when it is not one, rather than taken for a plain join.
    return as && as->starts_with(fmt::kRelationPredicateAlias);
}

// Throws CoreError when "as" is missing or malformed, the relation is unknown, no "$group" exists,
// a nested lookup is malformed or unknown, no accumulator is given, or no "$match" follows the
// group. registry.get resolves the target model, and its failure propagates.
SqlRelPredicate parse(const Dialect& d, const Json& lookup, const schema::Schema& parent,
                      const schema::Registry& registry) {
    const auto as = json::string_member(lookup, fmt::kAs);
    if (!as) throw CoreError("关系聚合谓词 $lookup 缺少 as");
    auto relation = relation_of(*as, fmt::kRelationPredicateAlias);
    if (!relation) throw CoreError("关系聚合谓词 $lookup.as " + quoted(*as) + " 形态非法");
    const schema::RelationDef* rel = parent.relation(*relation);
    if (!rel) throw CoreError("关系聚合谓词引用的关系 " + quoted(*relation) + " 未在 schema " + quoted(parent.name) + " 中定义");
    const schema::Schema& target = registry.get(rel->model);
    SqlRelPredicate p;
    p.as = *as;
    p.relation = *relation;
    p.target = rel->model;
    p.local_field = rel->local_field;
    p.foreign_field = rel->foreign_field;

    const Json* sub = json::member(lookup, fmt::kPipeline);
    static const Json kNone = Json::array();
    const Json& stages = sub && sub->is_array() ? *sub : kNone;
    // Only the first "$group" counts; after it, only "$facet" and the first "$match" are examined.
    auto group_at = std::find_if(stages.begin(), stages.end(), [](const Json& s) { return json::member(s, fmt::kGroup) != nullptr; });
    if (group_at == stages.end()) throw CoreError("关系聚合谓词 $lookup 子 pipeline 缺少 $group");
    Json before = Json::array();
    for (auto it = stages.begin(); it != group_at; ++it) {
        if (const Json* nl = json::member(*it, fmt::kLookup)) {
            const auto nas = json::string_member(*nl, fmt::kAs);
            const std::string nas_s = nas ? *nas : std::string();
            auto nrel_name = relation_of(nas_s, fmt::kNestedFilterAlias);
            // A digit must follow the nested prefix directly. If "__x" follows the prefix instead,
            // relation_of still yields "x", but this test rejects the alias.
            const bool numbered = nrel_name && nas_s.size() > fmt::kNestedFilterAlias.size() &&
                                  std::isdigit(static_cast<unsigned char>(nas_s[fmt::kNestedFilterAlias.size()]));
            if (!numbered)
                throw CoreError("关系聚合谓词内层 $lookup.as " + quoted(nas_s) + " 形态非法（应为 __rn{序号}__{关系名}）");
            const schema::RelationDef* nrel = target.relation(*nrel_name);
            if (!nrel)
                throw CoreError("关系聚合谓词嵌套关系 " + quoted(*nrel_name) + " 未在 schema " + quoted(target.name) + " 中定义");
            const Json* np = json::member(*nl, fmt::kPipeline);
            p.nested.push_back({nas_s, *nrel_name, nrel->model, nrel->local_field, nrel->foreign_field,
                                np ? lookup_join::lookup_extra_condition(*np) : std::nullopt});
            continue;
        }
        before.push_back(*it);
    }
    // Splitting runs only after every nested lookup is collected, so a key for any nested alias
    // can move regardless of where its lookup stage sits.
    if (auto cond = lookup_join::lookup_extra_condition(before)) {
        JsonArray rest;
        split(*cond, p.nested, rest);
        // An empty rest leaves condition unset, one item is used bare, and several are wrapped in
        // "$and".
        if (rest.size() == 1) p.condition = std::move(rest.front());
        else if (rest.size() > 1) {
            Json all = Json::object();
            all[std::string(fmt::kAnd)] = Json(std::move(rest));
            p.condition = std::move(all);
        }
    }
    const Json& group = *json::member(*group_at, fmt::kGroup);
    if (!group.is_object()) throw CoreError("关系聚合谓词 $group 阶段必须是对象");
    // "_id" is skipped; the other keys become (alias, SQL expression) pairs in object iteration
    // order, and HAVING later refers to them by alias.
    for (const auto& [alias, acc] : group.get_ref<const JsonObject&>())
        if (alias != "_id") p.accumulators.emplace_back(alias, acc_to_sql(d, target, acc));
    if (p.accumulators.empty()) throw CoreError("关系聚合谓词 $group 没有聚合列");
    bool found = false;
    for (auto it = group_at + 1; it != stages.end(); ++it) {
        // A "$facet" met before, or in the same stage as, the HAVING "$match" marks the predicate
        // as judging the empty group.
        if (json::member(*it, fmt::kFacet)) p.judges_empty = true;
        if (const Json* m = json::member(*it, fmt::kMatch)) {
            p.having = *m;
            found = true;
            break;
        }
    }
    if (!found) throw CoreError("关系聚合谓词 $lookup 子 pipeline 缺少 $group 之后的 $match（having）");
    return p;
}

// Keys outside the reserved prefix return nullopt so the caller handles them as ordinary fields.
// The last ".suffix" is stripped before matching, so "__rp0__orders.x" finds alias
// "__rp0__orders". Only {"$exists": true|false} is accepted, and false negates the EXISTS.
std::optional<WhereClause> PredResolver::resolve(std::string_view key, const Json& cond, std::size_t& counter,
                                                 std::vector<std::string>* warnings) {
    if (!key.starts_with(fmt::kRelationPredicateAlias)) return std::nullopt;
    const std::size_t dot = key.rfind('.');
    const std::string_view base = dot == std::string_view::npos ? key : key.substr(0, dot);
    auto it = std::find_if(preds_.begin(), preds_.end(), [&](const SqlRelPredicate& p) { return p.as == base; });
    if (it == preds_.end()) throw CoreError("关系聚合谓词代理字段 " + quoted(key) + " 没有对应的 $lookup");
    const Json* exists = json::member(cond, "$exists");
    if (!exists || !exists->is_boolean())
        throw CoreError("关系聚合谓词代理字段 " + quoted(key) + " 的条件非法（须为 {\"$exists\": bool}）");
    const SqlRelPredicate& p = *it;
    const bool negate = !exists->get<bool>();

    const schema::Schema& target = registry_.get(p.target);
    const auto parent_key = scalar_column(parent_, p.local_field);
    // The local key must map to a scalar column of the root table and must not itself name a
    // relation.
    if (!parent_key || parent_.relation(p.local_field))
        throw CoreError("关系聚合谓词 " + quoted(p.as) + " 的本地键 " + quoted(p.local_field) + " 无法映射到根表标量列");
    const auto child_key = scalar_column(target, p.foreign_field);
    if (!child_key) throw CoreError("关系聚合谓词 " + quoted(p.as) + " 的外键 " + quoted(p.foreign_field) + " 无法映射到子表标量列");

    WhereClause out;
    // Each sub-context starts at the current counter, and the result is written back after root().
    // The counter therefore advances through the child condition, the nested conditions and HAVING
    // in the same order their params are appended to out.params.
    auto sub_ctx = [&](std::string alias, ColumnLookup cols) {
        Ctx ctx{d_, std::move(alias), std::move(cols)};
        ctx.counter = counter;
        ctx.warnings = warnings;
        return ctx;
    };
    std::string child;
    if (p.condition) {
        Ctx ctx = sub_ctx("c", col_fn(target));
        WhereClause w = ctx.root(*p.condition);
        counter = ctx.counter;
        if (!w.empty()) {
            child = " AND " + w.sql;
            for (Json& v : w.params) out.params.push_back(std::move(v));
        }
    }
    std::string nested;
    for (std::size_t i = 0; i < p.nested.size(); ++i) {
        const SqlNested& n = p.nested[i];
        const schema::Schema& nt = registry_.get(n.target);
        const auto nl = scalar_column(target, n.local_field);
        if (!nl)
            throw CoreError("关系聚合谓词 " + quoted(p.as) + " 的嵌套关系 " + quoted(n.relation) + " 本地键 " + quoted(n.local_field) +
                            " 无法映射到子表标量列");
        const auto nf = scalar_column(nt, n.foreign_field);
        if (!nf)
            throw CoreError("关系聚合谓词 " + quoted(p.as) + " 的嵌套关系 " + quoted(n.relation) + " 外键 " + quoted(n.foreign_field) +
                            " 无法映射到孙表标量列");
        // Nested subqueries take aliases n0, n1, … by position and correlate to the child row
        // through n.foreign = c.local. Because they are ANDed, a child row counts only when every
        // nested relation has a matching row.
        const std::string alias = "n" + std::to_string(i);
        std::string conds = alias + "." + quote_ident(d_, *nf) + " = c." + quote_ident(d_, *nl);
        if (n.condition) {
            Ctx ctx = sub_ctx(alias, col_fn(nt));
            WhereClause w = ctx.root(*n.condition);
            counter = ctx.counter;
            if (!w.empty()) {
                conds += " AND " + w.sql;
                for (Json& v : w.params) out.params.push_back(std::move(v));
            }
        }
        nested += " AND EXISTS (SELECT 1 FROM " +
                  qualified_table(d_, nt.namespace_ ? &*nt.namespace_ : nullptr, nt.collection) + " " + alias +
                  " WHERE " + conds + ")";
    }
    // The HAVING context resolves a name only to an accumulator alias, returning its SQL aggregate
    // as the column with an empty alias; other names find no column.
    Ctx hctx = sub_ctx("", [&](std::string_view name) -> std::optional<ColumnRef> {
        for (const auto& [alias, expr] : p.accumulators)
            if (alias == name) {
                ColumnRef ref;
                ref.name = expr;
                return ref;
            }
        return std::nullopt;
    });
    WhereClause h = hctx.root(p.having);
    counter = hctx.counter;
    // An empty HAVING throws instead of producing a subquery that has nothing after HAVING.
    if (h.empty()) throw CoreError("关系聚合谓词 " + quoted(p.as) + " 的 having 未翻译出任何条件（规划与翻译口径不一致）");
    for (Json& v : h.params) out.params.push_back(std::move(v));
    const std::string ck = "c." + quote_ident(d_, *child_key);
    // Correlated on one parent, the aggregate without GROUP BY yields the
    // empty group's row when no related row exists.
    const std::string group_by = p.judges_empty ? "" : " GROUP BY " + ck;
    // Without GROUP BY the select list must aggregate, or SQLite refuses the HAVING.
    out.sql = std::string(negate ? "NOT " : "") + "EXISTS (SELECT " + (p.judges_empty ? "COUNT(*)" : "1") + " FROM " +
              qualified_table(d_, target.namespace_ ? &*target.namespace_ : nullptr, target.collection) +
              " c WHERE " + ck + " = t." + quote_ident(d_, *parent_key) + child + nested + group_by + " HAVING " +
              h.sql + ")";
    return out;
}

}  // namespace kelvara::dialect::select::rel_pred
