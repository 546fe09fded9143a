// Binding a grouped pipeline: the conditions before the root "$group", its
// keys (fields of the root or, through a to-one relation's lookup, of the
// related row) and accumulators, then the having, order, page and
// projection of the groups.
#include "dialect/read_sql/bind_parts.hpp"

#include "dialect/column_ref.hpp"
#include "dialect/filter.hpp"
#include "error/core_error.hpp"
#include "format/pipeline.hpp"

#include <algorithm>
#include <map>

namespace kelvara::dialect::read_sql::bind_parts {

namespace {

namespace fmt = format;

// One grouping key taken from "_id": `name` is its dotted place in the output and `field` is the
// referenced field without its "$". For example, {"_id": {"a": {"b": "$x"}}} gives name "a.b" and
// field "x", while {"_id": "$x"} gives name "x" and field "x".
struct KeyRef {
    std::string name;   // dotted output name
    std::string field;  // the field it groups by
};

// Recursively walks "_id": each string leaf becomes one key, and nested object keys are joined
// with dots to form the prefix. An empty object yields no keys. A null, number or array at any
// depth is refused; a top-level null never reaches this call.
void flatten_id(const Json& v, const std::string& prefix, std::vector<KeyRef>& keys) {
    if (v.is_string()) {
        const std::string& s = v.str();
        // The size check refuses "" and a bare "$", so a returned field name is never empty.
        if (s.size() < 2 || s.front() != '$') throw CoreError("$group._id 仅支持字段引用，收到 " + s);
        keys.push_back({prefix.empty() ? s.substr(1) : prefix, s.substr(1)});
    } else if (v.is_object()) {
        for (const auto& [k, x] : v.get_ref<const JsonObject&>()) flatten_id(x, prefix.empty() ? k : prefix + "." + k, keys);
    } else {
        throw CoreError("$group._id 仅支持字段引用 / 字段嵌套对象 / null，收到 " + json_text(v));
    }
}

// Splits on every dot and keeps empty segments. "a.b.c" gives ["a","b","c"], "a" gives ["a"], and
// "a..b" gives ["a","","b"].
std::vector<std::string> split_path(std::string_view name) {
    std::vector<std::string> path;
    while (true) {
        const std::size_t dot = name.find('.');
        path.emplace_back(name.substr(0, dot));
        if (dot == std::string_view::npos) break;
        name = name.substr(dot + 1);
    }
    return path;
}

// Every member of the $group object except "_id" is an accumulator alias. Each is appended to
// g.aggregates in the object's iteration order. Its column is resolved later in bind_group,
// against the root schema only.
void bind_accumulators(const Json& stage, Group& g) {
    for (const auto& [alias, v] : stage.get_ref<const JsonObject&>()) {
        if (alias == "_id") continue;
        if (!v.is_object() || v.size() != 1) throw CoreError("$group 累积器必须恰有一个算子键");
        const auto& [op, arg] = *v.get_ref<const JsonObject&>().begin();
        // Only called after `arg` has been checked to be a string (the $sum string branch, and the
        // check before the $avg/$min/$max call).
        auto field_ref = [&]() -> std::string {
            const std::string& s = arg.str();
            if (s.size() < 2 || s.front() != '$') throw CoreError("$group 累积器仅支持字段引用，收到 " + s);
            return s.substr(1);
        };
        // Starts as CountAll with an empty field; each accepted branch below overwrites `fn` and,
        // except for {"$sum": 1}, also `field`.
        GroupAggregate a{alias, AggFn::CountAll, "", "", true};
        if (op == fmt::kSum) {
            // Only the integer 1 counts rows. {"$sum": 2} or {"$sum": 1.0} falls through to the
            // checks below, is neither the count form nor a string, and is refused.
            if (arg.is_number_integer() && arg.get<std::int64_t>() == 1) {
                a.fn = AggFn::CountAll;
            } else if (auto f = non_null_count_field(arg)) {
                a.fn = AggFn::CountField;
                a.field = *f;
            } else if (arg.is_string()) {
                a.fn = AggFn::Sum;
                a.field = field_ref();
            } else {
                throw CoreError("SQL 后端无法翻译 $group 的 $sum 累积器 " + json_text(arg));
            }
        } else if (op == fmt::kAvg || op == fmt::kMin || op == fmt::kMax) {
            if (!arg.is_string()) throw CoreError("$group 的 " + op + " 累积器必须带字段引用");
            a.field = field_ref();
            a.fn = op == fmt::kAvg ? AggFn::Avg : op == fmt::kMin ? AggFn::Min : AggFn::Max;
        } else {
            throw CoreError("SQL 后端不支持的 $group 累积器 " + op + "（白名单 $count/$sum/$avg/$min/$max）");
        }
        g.aggregates.push_back(std::move(a));
    }
}

}  // namespace

// Checks the expected shape one level at a time and returns nothing on the first mismatch. Only
// the first argument of "$ifNull" is inspected.
std::optional<std::string> non_null_count_field(const Json& v) {
    const Json* cond = v.is_object() && v.size() == 1 ? json::member(v, fmt::kCond) : nullptr;
    if (!cond || !cond->is_array() || cond->size() != 3) return std::nullopt;
    const Json& test = (*cond)[0];
    // The then and else branches must be the integers 0 and 1 exactly; 0.0 or 1.0 fail the integer
    // test.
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

// True when a stage at any position, not only the first, is an object with a "$group" member. A
// non-array is never grouped.
bool is_grouped(const Json& stages) {
    if (!stages.is_array()) return false;
    return std::any_of(stages.begin(), stages.end(),
                       [](const Json& s) { return s.is_object() && json::member(s, fmt::kGroup) != nullptr; });
}

// Stages are read in two phases around the first "$group". Before it, "$match" becomes a row
// condition and a to-one "$lookup" records its related-row filter. After it, one "$match" becomes
// the having, and the sorts, page and projection are collected. Keys are then resolved to columns,
// adding a join only for relations a key goes through. After that, aggregates, output flags, the
// name table and the order are resolved in that sequence.
Group bind_group(Table root, const Json& stages, const schema::Registry& registry) {
    const schema::Schema& schema = *root.schema;
    Group g;
    g.root = std::move(root);
    // Filled by every pre-group lookup but read only for relations a key uses. A second lookup of
    // the same relation replaces the first one's filter.
    std::map<std::string, std::optional<Json>, std::less<>> join_conditions;  // relation -> row restriction
    const Json* group = nullptr;
    const Json* having = nullptr;
    std::vector<std::pair<std::string, bool>> sorts;
    const Json* projection = nullptr;
    for (const Json& stage : stages.get_ref<const JsonArray&>()) {
        if (!stage.is_object() || stage.empty()) throw CoreError("SQL 后端暂不支持的聚合阶段 ?");
        // Only the stage's first member is read; any further operators in the same object are
        // ignored.
        const auto& [op, v] = *stage.get_ref<const JsonObject&>().begin();
        if (!group) {
            if (op == fmt::kMatch) {
                g.conditions.push_back(v);
            } else if (op == fmt::kGroup) {
                group = &v;
            } else if (op == fmt::kLookup) {
                const auto as = json::string_member(v, fmt::kAs);
                const schema::RelationDef* rel = as ? schema.relation(*as) : nullptr;
                if (!rel || rel->rel_type != fmt::kRelOne)
                    throw CoreError("SQL 后端不支持分组查询中的 $lookup " + (as ? *as : std::string("?")));
                const Json* sub = json::member(v, fmt::kPipeline);
                // A lookup without a sub-pipeline joins unrestricted related rows.
                join_conditions[*as] = sub ? lookup_condition(*sub) : std::nullopt;
            } else if (op == fmt::kUnwind) {
                continue;
            } else {
                throw CoreError("SQL 后端暂不支持的聚合阶段 " + op + "（$group 之前）");
            }
            continue;
        }
        if (op == fmt::kMatch) {
            // The having is kept unresolved here; a second "$match" after the group is refused
            // rather than merged.
            if (!having) having = &v;
            else throw CoreError("SQL 后端不支持 $group 之后的多个 $match");
        } else if (op == fmt::kSort) {
            // The keys rank one another in the caller's order.
            if (v.is_object())
                for (const auto& [k, dir] : v.get_ref<const JsonObject&>().in_given_order())
                    sorts.emplace_back(k, dir.is_number() && dir.get<double>() < 0);
        } else if (op == fmt::kSkip) {
            // Negative, non-integer and out-of-range skips all become 0; for example, -5 gives 0.
            g.page.skip = std::max<std::int64_t>(int_arg(v).value_or(0), 0);
        } else if (op == fmt::kLimit) {
            // A non-integer limit leaves no limit, and a negative one is kept as given.
            g.page.limit = int_arg(v);
        } else if (op == fmt::kProject) {
            projection = &v;
        } else if (op == fmt::kFacet || op == "$replaceRoot") {
            // The single-group form: without GROUP BY, SQL yields one row anyway.
            continue;
        } else {
            throw CoreError("SQL 后端暂不支持的聚合阶段 " + op + "：拒绝静默忽略后返回未聚合的原始行");
        }
    }
    if (!group->is_object()) throw CoreError("$group 阶段必须是对象");
    std::vector<KeyRef> keys;
    // A missing or null "_id" yields no keys, so every row falls into one group.
    if (const Json* id = json::member(*group, "_id"); id && !id->is_null()) flatten_id(*id, "", keys);
    bind_accumulators(*group, g);

    for (const KeyRef& k : keys) {
        GroupKey key;
        key.path = split_path(k.name);
        const std::size_t dot = k.field.find('.');
        // "author.name" takes the joined branch when "author" is a root relation. "meta.x", whose
        // head is not a relation, stays on the root branch and must map to a root column there.
        const schema::RelationDef* rel = dot != std::string::npos ? schema.relation(k.field.substr(0, dot)) : nullptr;
        if (rel) {
            const std::string relname = k.field.substr(0, dot);
            if (rel->rel_type != fmt::kRelOne)
                throw CoreError("SQL 后端不支持 $group 的 by 键 \"" + k.field + "\"（many 关系路径扇出会破坏聚合语义）");
            const schema::Schema& target = registry.get(rel->model);
            const std::string rest = k.field.substr(dot + 1);
            const auto col = scalar_column(target, rest);
            if (!col || target.relation(rest))
                throw CoreError("SQL 后端无法把 $group 的 by 键 \"" + k.field + "\" 映射到关系 \"" + relname +
                                "\" 的标量列");
            // Keys through the same relation share one join. For example, "author.name" and
            // "author.age" both get the index of the single "author" join.
            auto at = std::find_if(g.joins.begin(), g.joins.end(), [&](const GroupJoin& j) { return j.relation == relname; });
            if (at == g.joins.end()) {
                // The rows the join may show are the rows the caller may read.
                auto jc = join_conditions.find(relname);
                g.joins.push_back({relname, table_of(target), rel->local_field, rel->foreign_field,
                                   jc != join_conditions.end() ? jc->second : std::nullopt});
                at = g.joins.end() - 1;
            }
            key.join = static_cast<std::size_t>(at - g.joins.begin());
            key.column = *col;
            // A related boolean is declared on the related model.
            key.is_bool = field_is_bool(target, rest);
            key.is_int = field_is_int(target, rest);
            key.is_float = field_is_float(target, rest);
        } else {
            const auto col = scalar_column(schema, k.field);
            if (!col || schema.relation(k.field))
                throw CoreError("SQL 后端无法把 $group 的 by 键 \"" + k.field +
                                "\" 映射到本表标量列（object/array 点号路径未映射为列）");
            key.column = *col;
            key.is_bool = field_is_bool(schema, k.field);
            key.is_int = field_is_int(schema, k.field);
            key.is_float = field_is_float(schema, k.field);
        }
        g.keys.push_back(std::move(key));
    }
    // Aggregate fields are mapped against the root schema only, so an accumulator over a related
    // field is refused.
    for (GroupAggregate& a : g.aggregates) {
        if (a.fn == AggFn::CountAll) continue;
        const auto col = scalar_column(schema, a.field);
        if (!col) throw CoreError("$group 聚合字段 \"" + a.field + "\" 无法映射到本表标量列（\"" + a.name + "\"）");
        a.column = *col;
    }

    // With no object projection, everything is output. Otherwise a name is output only when it is
    // present in the projection, whatever its value, except that "_id" given as false or 0 is
    // dropped.
    auto selected = [&](const std::string& name) {
        if (!projection || !projection->is_object()) return true;
        const Json* v = json::member(*projection, name);
        if (!v) return false;
        if (name == "_id" && ((v->is_boolean() && !v->get<bool>()) || (v->is_number() && v->get<double>() == 0)))
            return false;
        return true;
    };
    bool any = false;
    // keys[i] and g.keys[i] line up because each KeyRef pushed exactly one GroupKey or threw.
    for (std::size_t i = 0; i < keys.size(); ++i) any |= g.keys[i].output = selected(keys[i].name);
    for (GroupAggregate& a : g.aggregates) any |= a.output = selected(a.name);
    if (!any) throw CoreError("$group 查询没有可输出的分组键 / 聚合列");

    // The names the having and the order may use: "_id" for a single key,
    // "_id.{key}", the keys' own names, and the accumulators'. The first
    // meaning of a name wins.
    auto name = [&](std::string n, GroupRef ref) { g.names.emplace(std::move(n), ref); };
    // emplace never overwrites, so registration order decides conflicts. For a single key "status"
    // plus an accumulator also aliased "status", the name "status" refers to the key.
    if (keys.size() == 1) name("_id", {true, 0});
    for (std::size_t i = 0; i < keys.size(); ++i) name("_id." + keys[i].name, {true, i});
    for (std::size_t i = 0; i < keys.size(); ++i) name(keys[i].name, {true, i});
    for (std::size_t j = 0; j < g.aggregates.size(); ++j) name(g.aggregates[j].name, {false, j});

    // An explicit null match is treated as no having.
    if (having && !having->is_null()) g.having = *having;
    // Sort keys are resolved in the order given. Any name outside the table, such as a root field
    // that is not a key, is refused.
    for (const auto& [key, desc] : sorts) {
        const auto it = g.names.find(key);
        if (it == g.names.end()) throw CoreError("$sort 键 \"" + key + "\" 不在 $group 的 by 键 / agg 别名域内");
        g.order.push_back({it->second, desc});
    }
    return g;
}

}  // namespace kelvara::dialect::read_sql::bind_parts
