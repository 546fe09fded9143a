/*
 * Translates an aggregation pipeline that contains a $group stage into one SELECT with GROUP BY.
 * translate walks the stages once: before the $group, $match stages become WHERE and $lookup
 * stages on one-relations record join restrictions; after it, one $match becomes HAVING, and
 * $sort, $skip, $limit and $project shape the output. parse_group turns the $group stage into keys
 * and accumulators, and a key on a relation path becomes a LEFT JOIN aliased "g_<relation>". A
 * single placeholder counter is threaded through join conditions, WHERE, HAVING and LIMIT/OFFSET
 * in the order they appear in the SQL text, so parameters line up with placeholders.
 */
#include "dialect/select/group_agg.hpp"

#include "dialect/aggregate_sql.hpp"
#include "dialect/column_ref.hpp"
#include "dialect/filter.hpp"
#include "dialect/select/aggregate.hpp"
#include "dialect/select/lookup_join.hpp"
#include "error/core_error.hpp"
#include "format/pipeline.hpp"

#include <algorithm>
#include <map>

namespace kelvara::dialect::select::group_agg {

namespace {

namespace fmt = format;

// name is the output path, dotted for nested _id objects; field is the referenced field without
// "$". For example _id {"y": "$year"} gives name "y" and field "year", while _id "$city" gives
// both as "city".
struct GroupKey {
    std::string name;
    std::string field;
};

// Mirrors AggFn one to one through fn_of.
enum class Kind { CountAll, CountField, Sum, Avg, Min, Max };

// alias is the accumulator's output key in the $group stage; field stays empty for CountAll.
struct AggCol {
    std::string alias;
    std::string field;
    Kind kind = Kind::CountAll;
};

struct Spec {
    std::vector<GroupKey> keys;
    std::vector<AggCol> aggs;
};

// Nested objects join their keys with ".", so {"a": {"b": "$x"}} gives name "a.b" and field "x". A
// string must be "$" followed by at least one character. Numbers, arrays and nested nulls throw.
void flatten_id(const Json& v, const std::string& prefix, std::vector<GroupKey>& keys) {
    if (v.is_string()) {
        const std::string& s = v.str();
        if (s.size() < 2 || s.front() != '$') throw CoreError("$group._id 仅支持字段引用，收到 " + s);
        keys.push_back({prefix.empty() ? s.substr(1) : prefix, s.substr(1)});
    } else if (v.is_object()) {
        for (const auto& [k, x] : v.get_ref<const JsonObject&>()) flatten_id(x, prefix.empty() ? k : prefix + "." + k, keys);
    } else {
        throw CoreError("$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 " + json_text(v));
    }
}

// An absent or null _id gives no keys, which means the whole input is one group. Every other
// member must be an object with exactly one operator key.
Spec parse_group(const Json& stage) {
    if (!stage.is_object()) throw CoreError("$group 阶段必须是对象");
    Spec spec;
    if (const Json* id = json::member(stage, "_id"); id && !id->is_null()) flatten_id(*id, "", spec.keys);
    for (const auto& [alias, v] : stage.get_ref<const JsonObject&>()) {
        if (alias == "_id") continue;
        if (!v.is_object() || v.size() != 1) throw CoreError("$group 累积器必须恰有一个算子键");
        const auto& [op, arg] = *v.get_ref<const JsonObject&>().begin();
        auto field_ref = [&]() -> std::string {
            const std::string& s = arg.str();
            if (s.size() < 2 || s.front() != '$') throw CoreError("$group 累积器仅支持字段引用，收到 " + s);
            return s.substr(1);
        };
        // Starts as CountAll with no field; the branches below overwrite kind and field.
        AggCol col{alias, "", Kind::CountAll};
        if (op == fmt::kSum) {
            // Only integer 1 means count rows: {"$sum": 2} is neither the non-null count pattern
            // nor a string, so it throws.
            if (arg.is_number_integer() && arg.get<std::int64_t>() == 1) {
                col.kind = Kind::CountAll;
            } else if (auto f = non_null_count_field(arg)) {
                col.kind = Kind::CountField;
                col.field = *f;
            } else if (arg.is_string()) {
                col.kind = Kind::Sum;
                col.field = field_ref();
            } else {
                throw CoreError("SQL 后端无法翻译 $group 的 $sum 累积器 " + json_text(arg));
            }
        } else if (op == fmt::kAvg || op == fmt::kMin || op == fmt::kMax) {
            if (!arg.is_string()) throw CoreError("$group 的 " + op + " 累积器必须带字段引用");
            col.field = field_ref();
            col.kind = op == fmt::kAvg ? Kind::Avg : op == fmt::kMin ? Kind::Min : Kind::Max;
        } else {
            throw CoreError("SQL 后端不支持的 $group 累积器 " + op + "（白名单 $count/$sum/$avg/$min/$max）");
        }
        spec.aggs.push_back(std::move(col));
    }
    return spec;
}

// The internal_error after the switch is reached only when k holds a value outside the
// enumerators.
AggFn fn_of(Kind k) {
    switch (k) {
        case Kind::CountAll: return AggFn::CountAll;
        case Kind::CountField: return AggFn::CountField;
        case Kind::Sum: return AggFn::Sum;
        case Kind::Avg: return AggFn::Avg;
        case Kind::Min: return AggFn::Min;
        case Kind::Max: return AggFn::Max;
    }
    internal_error("group aggregate kind");
}

}  // namespace

// Recognizes exactly {$cond: [{$eq: [{$ifNull: ["$f", ...]}, null]}, 0, 1]} and returns "f"; any
// other shape, including swapped 0 and 1, returns nullopt, so $sum treats it as something other
// than a non-null count.
std::optional<std::string> non_null_count_field(const Json& v) {
    const Json* cond = v.is_object() && v.size() == 1 ? json::member(v, fmt::kCond) : nullptr;
    if (!cond || !cond->is_array() || cond->size() != 3) return std::nullopt;
    const Json& test = (*cond)[0];
    if (!(*cond)[1].is_number_integer() || (*cond)[1].get<std::int64_t>() != 0) return std::nullopt;
    if (!(*cond)[2].is_number_integer() || (*cond)[2].get<std::int64_t>() != 1) return std::nullopt;
    const Json* eq = test.is_object() && test.size() == 1 ? json::member(test, fmt::kEq) : nullptr;
    if (!eq || !eq->is_array() || eq->size() != 2 || !(*eq)[1].is_null()) return std::nullopt;
    const Json* ifnull = (*eq)[0].is_object() ? json::member((*eq)[0], fmt::kIfNull) : nullptr;
    if (!ifnull || !ifnull->is_array() || ifnull->empty() || !(*ifnull)[0].is_string()) return std::nullopt;
    const std::string& f = (*ifnull)[0].str();
    if (f.size() < 2 || f.front() != '$') return std::nullopt;
    return f.substr(1);
}

// True when any stage object, at any position, has a $group key; input that is not an array gives
// false.
bool is_grouped(const Json& stages) {
    if (!stages.is_array()) return false;
    return std::any_of(stages.begin(), stages.end(),
                       [](const Json& s) { return s.is_object() && json::member(s, fmt::kGroup) != nullptr; });
}

// stages must be an array that holds a $group stage (see is_grouped), since parse_group is given
// *group.
SqlStmt translate(const Dialect& d, const schema::Schema& schema, const std::string& table, const Json& stages,
                  const schema::Registry& registry, std::vector<std::string>& warnings) {
    std::vector<const Json*> pre;
    // A nullopt value means the relation's $lookup adds no restriction; a lookup whose relation no
    // group key uses never produces a join.
    std::map<std::string, std::optional<Json>, std::less<>> join_conditions;  // relation -> row restriction
    const Json* group = nullptr;
    const Json* having = nullptr;
    std::vector<std::pair<std::string, bool>> sorts;
    std::int64_t skip = 0;
    std::optional<std::int64_t> limit;
    const Json* projection = nullptr;
    for (const Json& stage : stages.get_ref<const JsonArray&>()) {
        if (!stage.is_object() || stage.empty()) throw CoreError("SQL 后端暂不支持的聚合阶段 ?");
        // Only the first member of each stage object is read as its operator.
        const auto& [op, v] = *stage.get_ref<const JsonObject&>().begin();
        if (!group) {
            if (op == fmt::kMatch) {
                pre.push_back(&v);
            } else if (op == fmt::kGroup) {
                group = &v;
            } else if (op == fmt::kLookup) {
                // A $lookup is accepted only when its "as" names a one-relation of the root model;
                // its sub-pipeline's extra condition is saved for the join that a group key may
                // build.
                const auto as = json::string_member(v, fmt::kAs);
                const schema::RelationDef* rel = as ? schema.relation(*as) : nullptr;
                if (!rel || rel->rel_type != fmt::kRelOne)
                    throw CoreError("SQL 后端不支持分组查询中的 $lookup " + (as ? *as : std::string("?")));
                const Json* sub = json::member(v, fmt::kPipeline);
                join_conditions[*as] = sub ? lookup_join::lookup_extra_condition(*sub) : std::nullopt;
            } else if (op == fmt::kUnwind) {
                // The relation is one-to-one, so there is nothing to unwind.
                continue;
            } else {
                throw CoreError("SQL 后端暂不支持的聚合阶段 " + op + "（$group 之前）");
            }
            continue;
        }
        // Stages after the $group.
        if (op == fmt::kMatch) {
            if (!having) having = &v;
            else throw CoreError("SQL 后端不支持 $group 之后的多个 $match");
        } else if (op == fmt::kSort) {
            // The keys rank one another in the caller's order.
            if (v.is_object())
                for (const auto& [k, dir] : v.get_ref<const JsonObject&>().in_given_order())
                    sorts.emplace_back(k, dir.is_number() && dir.get<double>() < 0);
        } else if (op == fmt::kSkip) {
            // A later $skip or $limit overwrites an earlier one; a limit of nullopt emits no
            // LIMIT.
            skip = lookup_join::int_arg(v).value_or(0);
        } else if (op == fmt::kLimit) {
            limit = lookup_join::int_arg(v);
        } else if (op == fmt::kProject) {
            projection = &v;
        } else if (op == fmt::kFacet || op == "$replaceRoot") {
            // The single-group form: without GROUP BY, SQL yields one row anyway.
            continue;
        } else {
            throw CoreError("SQL 后端暂不支持的聚合阶段 " + op + "：拒绝静默忽略后返回未聚合的原始行");
        }
    }
    const Spec spec = parse_group(*group);

    // Count of placeholders emitted so far; each Ctx starts from it and hands it back.
    std::size_t counter = 0;
    JsonArray params;
    std::string joins;
    std::vector<std::string> key_exprs;
    std::vector<const schema::Schema*> key_schemas;
    std::vector<std::string> key_fields;
    // Guarantees one JOIN per relation: _id {c: "$owner.city", n: "$owner.name"} joins g_owner
    // once.
    std::map<std::string, bool, std::less<>> joined;
    JsonArray join_params;
    for (const GroupKey& k : spec.keys) {
        const std::size_t dot = k.field.find('.');
        // Splits at the first dot only: "owner.address.city" is relation owner with rest
        // "address.city", which must map to a scalar column of the target model.
        const schema::RelationDef* rel = dot != std::string::npos ? schema.relation(k.field.substr(0, dot)) : nullptr;
        if (rel) {
            const std::string relname = k.field.substr(0, dot);
            if (rel->rel_type != fmt::kRelOne)
                throw CoreError("SQL 后端不支持 $group 的 by 键 \"" + k.field + "\"（many 关系路径扇出会破坏聚合语义）");
            const schema::Schema& target = registry.get(rel->model);
            const std::string rest = k.field.substr(dot + 1);
            const auto col = scalar_column(target, rest);
            if (!col || target.relation(rest))
                throw CoreError("SQL 后端无法把 $group 的 by 键 \"" + k.field + "\" 映射到关系 \"" + relname + "\" 的标量列");
            const std::string alias = quote_ident(d, "g_" + relname);
            if (!joined.count(relname)) {
                joined[relname] = true;
                joins += " LEFT JOIN " + qualified_table(d, target.namespace_ ? &*target.namespace_ : nullptr,
                                                         target.collection) +
                         " " + alias + " ON " + alias + "." + quote_ident(d, rel->foreign_field) + " = t." +
                         quote_ident(d, rel->local_field);
                // The rows the join may show are the rows the caller may read.
                auto jc = join_conditions.find(relname);
                // The restriction goes into the ON clause, not WHERE, so a related row that fails
                // it leaves the key NULL instead of dropping the root row.
                if (jc != join_conditions.end() && jc->second) {
                    Ctx ctx{d, alias, col_fn(target)};
                    ctx.counter = counter;
                    ctx.warnings = &warnings;
                    WhereClause w = ctx.root(*jc->second);
                    counter = ctx.counter;
                    if (!w.empty()) {
                        joins += " AND " + w.sql;
                        // Join parameters are appended before WHERE's, matching the text, where
                        // the joins precede WHERE.
                        for (Json& p : w.params) params.push_back(std::move(p));
                    }
                }
            }
            // key_exprs, key_schemas and key_fields stay parallel to spec.keys by index.
            key_exprs.push_back(alias + "." + quote_ident(d, *col));
            key_schemas.push_back(&target);
            key_fields.push_back(rest);
        } else {
            const auto col = scalar_column(schema, k.field);
            if (!col || schema.relation(k.field))
                throw CoreError("SQL 后端无法把 $group 的 by 键 \"" + k.field +
                                "\" 映射到本表标量列（object/array 点号路径未映射为列）");
            key_exprs.push_back("t." + quote_ident(d, *col));
            key_schemas.push_back(&schema);
            key_fields.push_back(k.field);
        }
    }
    // Aggregated fields must be scalar columns of the root table; relation paths are refused here.
    std::vector<std::string> agg_exprs;
    for (const AggCol& a : spec.aggs) {
        if (a.kind == Kind::CountAll) {
            agg_exprs.push_back("COUNT(*)");
            continue;
        }
        const auto col = scalar_column(schema, a.field);
        if (!col) throw CoreError("$group 聚合字段 \"" + a.field + "\" 无法映射到本表标量列（\"" + a.alias + "\"）");
        const std::string c = "t." + quote_ident(d, *col);
        agg_exprs.push_back(aggregate_sql(d, fn_of(a.kind), c, schema, a.field));
    }

    // Without a projection every column is output. With one, a name is output only if it is a
    // member; any value selects it, even 0, except on a key named "_id", where false or 0 drops
    // it.
    auto selected = [&](const std::string& name) {
        if (!projection || !projection->is_object()) return true;
        const Json* v = json::member(*projection, name);
        if (!v) return false;
        if (name == "_id" && ((v->is_boolean() && !v->get<bool>()) || (v->is_number() && v->get<double>() == 0)))
            return false;
        return true;
    };
    std::string items;
    RowShape shape;
    // Aliases use the index in spec.keys, so unselected keys leave gaps such as b0, b2.
    for (std::size_t i = 0; i < spec.keys.size(); ++i) {
        if (!selected(spec.keys[i].name)) continue;
        const std::string alias = "b" + std::to_string(i);
        items += (items.empty() ? "" : ", ") + key_exprs[i] + " AS " + quote_ident(d, alias);
        std::vector<std::string> path;
        std::string_view rest = spec.keys[i].name;
        // Splits the key name into its path, "a.b" into ["a", "b"], so nested _id objects are
        // rebuilt on restore.
        while (true) {
            const std::size_t dot = rest.find('.');
            path.emplace_back(rest.substr(0, dot));
            if (dot == std::string_view::npos) break;
            rest = rest.substr(dot + 1);
        }
        RowCol col = RowCol::scalar(alias, std::move(path));
        col.always = true;
        // A related boolean is declared on the related model.
        col.bool_ = field_is_bool(*key_schemas[i], key_fields[i]);
        col.int_ = field_is_int(*key_schemas[i], key_fields[i]);
        col.float_ = field_is_float(*key_schemas[i], key_fields[i]);
        shape.columns.push_back(std::move(col));
    }
    for (std::size_t j = 0; j < spec.aggs.size(); ++j) {
        if (!selected(spec.aggs[j].alias)) continue;
        const std::string alias = "a" + std::to_string(j);
        items += (items.empty() ? "" : ", ") + agg_exprs[j] + " AS " + quote_ident(d, alias);
        RowCol col = RowCol::scalar(alias, {spec.aggs[j].alias});
        col.always = true;
        shape.columns.push_back(std::move(col));
    }
    // A projection that drops every key and accumulator is refused, since there would be nothing
    // to select.
    if (items.empty()) throw CoreError("$group 查询没有可输出的分组键 / 聚合列");

    std::string where;
    // Pre-group $match stages are ANDed into one WHERE; their parameters follow the join
    // parameters.
    for (const Json* m : pre) {
        Ctx ctx{d, "t", col_fn(schema)};
        ctx.counter = counter;
        ctx.warnings = &warnings;
        WhereClause w = ctx.root(*m);
        counter = ctx.counter;
        if (w.empty()) continue;
        where += (where.empty() ? " WHERE " : " AND ") + w.sql;
        for (Json& p : w.params) params.push_back(std::move(p));
    }

    // Maps an output name to its SQL expression for HAVING and ORDER BY. "_id" resolves only with
    // exactly one key; "_id.y" and "y" both reach the key named y; accumulator aliases resolve to
    // their aggregate expressions.
    auto resolve = [&](std::string_view name) -> std::optional<std::string> {
        if (name == "_id" && spec.keys.size() == 1) return key_exprs[0];
        if (name.starts_with("_id.") && !spec.keys.empty()) {
            const std::string_view k = name.substr(4);
            for (std::size_t i = 0; i < spec.keys.size(); ++i)
                if (spec.keys[i].name == k) return key_exprs[i];
        }
        for (std::size_t i = 0; i < spec.keys.size(); ++i)
            if (spec.keys[i].name == name) return key_exprs[i];
        for (std::size_t j = 0; j < spec.aggs.size(); ++j)
            if (spec.aggs[j].alias == name) return agg_exprs[j];
        return std::nullopt;
    };

    std::string group_by;
    // Every key groups, selected or not, so a projection never changes the grouping; no keys gives
    // no GROUP BY and one result row.
    for (const std::string& e : key_exprs) group_by += (group_by.empty() ? " GROUP BY " : ", ") + e;

    std::string having_sql;
    if (having && !having->is_null()) {
        // The empty alias and the column function make each name resolve to its full expression,
        // such as COUNT(*), so HAVING repeats the expression rather than naming its select alias.
        Ctx ctx{d, "", [&](std::string_view name) -> std::optional<ColumnRef> {
                    auto e = resolve(name);
                    if (!e) return std::nullopt;
                    ColumnRef ref;
                    ref.name = *e;
                    return ref;
                }};
        ctx.counter = counter;
        ctx.warnings = &warnings;
        WhereClause w = ctx.root(*having);
        counter = ctx.counter;
        if (!w.empty()) {
            having_sql = " HAVING " + w.sql;
            for (Json& p : w.params) params.push_back(std::move(p));
        }
    }

    std::string order;
    for (const auto& [key, desc] : sorts) {
        auto e = resolve(key);
        // A sort key that is neither a group key nor an accumulator alias is refused rather than
        // dropped.
        if (!e) throw CoreError("$sort 键 \"" + key + "\" 不在 $group 的 by 键 / agg 别名域内");
        order += (order.empty() ? " ORDER BY " : ", ") + order_item(d, *e, desc);
    }
    std::string text = "SELECT " + items + " FROM " + table + " t" + joins + where + group_by + having_sql + order;
    // LIMIT/OFFSET comes last in the text, so its parameters are appended after HAVING's.
    text += aggregate::limit_offset_sql(d, limit, skip, counter, params);

    SqlStmt stmt;
    stmt.text = std::move(text);
    stmt.params = std::move(params);
    stmt.row_shape = std::move(shape);
    return stmt;
}

}  // namespace kelvara::dialect::select::group_agg
