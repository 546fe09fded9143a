// Binding the lookups of relations and of computed aggregates into joins.
//
// The pipeline builder writes one "$lookup" per selected relation, with a
// sub-pipeline that filters, orders and pages the related rows and nests
// the relation's own lookups; collect_lookup walks that tree once and
// flattens it into a join list in discovery order, owners first. A join on
// a field that holds JSON (an array of ids) would compare JSON text with an
// id, so it is refused rather than answered wrongly.
#include "dialect/read_sql/bind_parts.hpp"

#include "dialect/column_ref.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"
#include "format/pipeline.hpp"

#include <algorithm>
#include <limits>

namespace kelvara::dialect::read_sql::bind_parts {

namespace {

bool includes(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.is_number_unsigned() ? v.get<std::uint64_t>() != 0 : v.get<std::int64_t>() != 0;
    return false;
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
    if (args == nullptr) args = json::member(*expr, format::kIn);
    if (args == nullptr || !args->is_array() || args->size() != 2) return false;
    const Json& field = (*args)[0];
    const Json& variable = (*args)[1];
    return field.is_string() && variable.is_string() && field.str().starts_with("$") &&
           variable.str().starts_with("$$");
}

JsonString string_or_empty(const Json& obj, std::string_view key) {
    const auto s = json::string_member(obj, key);
    return s ? *s : JsonString();
}

bool is_json_field(const schema::Schema& schema, std::string_view name) {
    const schema::FieldDef* f = schema.field(name);
    return f != nullptr && (f->type == "array" || f->type == "object");
}

// The owner's side of a join: a plain column (an array of ids would compare
// as JSON text).
std::string owner_column(const schema::Schema& owner, const std::string& local, const std::string& what) {
    if (is_json_field(owner, local))
        throw CoreError(what + " 的本地字段 " + local +
                        " 是 object/array（JSON 列），SQL JOIN 无法按其元素匹配——拒绝静默返回错误的结果");
    return local;
}

// The relation a lookup means: the relation named `as`, else the first
// relation whose target model is named `from` or stored in collection `from`.
const schema::RelationDef* resolve_relation(const schema::Schema& schema, const schema::Registry& registry,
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

// The column a child sort key orders by: a scalar column of the target that
// is not a relation, nor a path through one (those are sorted after the
// nested joins in the document database, which a window cannot follow).
std::optional<std::string> child_sort_column(const schema::Schema& target, const std::string& key) {
    const std::string head = key.substr(0, key.find('.'));
    if (target.relation(head) != nullptr) return std::nullopt;
    return scalar_column(target, key);
}

// A child sort key through a to-one relation the child joins itself
// ("author.name"): that join's column is in the same SELECT.
std::optional<ChildSort> nested_sort(const std::vector<PendingJoin>& joins, std::size_t n,
                                     const schema::Schema& target, const std::string& key) {
    const std::size_t dot = key.find('.');
    if (dot == std::string::npos || target.relation(key.substr(0, dot)) == nullptr) return std::nullopt;
    for (std::size_t k = n + 1; k < joins.size(); ++k) {
        const Join& nested = joins[k].join;
        if (nested.parent != n || nested.path.back() != key.substr(0, dot) || !nested.one) continue;
        if (const auto col = child_sort_column(*nested.target.schema, key.substr(dot + 1)))
            return ChildSort{k, *col, false};
    }
    return std::nullopt;
}

AggFn fn_of(schema::AggOp op) {
    switch (op) {
        case schema::AggOp::Count: return AggFn::CountAll;
        case schema::AggOp::Sum: return AggFn::Sum;
        case schema::AggOp::Avg: return AggFn::Avg;
        case schema::AggOp::Min: return AggFn::Min;
        case schema::AggOp::Max: return AggFn::Max;
    }
    internal_error("computed aggregate op");
}

}  // namespace

Table table_of(const schema::Schema& schema) {
    return {&schema, schema.namespace_ ? *schema.namespace_ : std::string()};
}

std::optional<std::int64_t> int_arg(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

bool is_descending(const Json& v) {
    return v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
}

std::optional<Json> lookup_condition(const Json& stages) {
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

std::vector<std::string> projection_fields(const schema::Schema& schema, const Json* projection) {
    std::vector<std::string> out;
    if (projection != nullptr && projection->is_object())
        for (const auto& [key, value] : projection->get_ref<const JsonObject&>())
            if (includes(value)) out.push_back(key);
    if (out.empty())
        for (const auto& [name, _] : schema.fields) out.push_back(name);
    return out;
}

std::optional<ComputedAggregate> bind_compute(const schema::Schema& owner, const Json& lookup,
                                              const schema::Registry& registry) {
    const auto as = json::string_member(lookup, format::kAs);
    const auto name = as ? format::aggregate_compute_of_alias(*as) : std::nullopt;
    if (!name) return std::nullopt;
    const schema::ComputeDef* compute = owner.compute(*name);
    if (compute == nullptr || !compute->agg) return std::nullopt;
    const schema::RelationDef* rel = owner.relation(compute->agg->relation);
    if (rel == nullptr) return std::nullopt;

    ComputedAggregate out;
    out.name = std::string(*name);
    const schema::Schema* target = registry.find(rel->model);
    if (target == nullptr) {
        try {
            registry.get(rel->model);
        } catch (const CoreError& e) {
            throw CoreError("计算列 \"" + out.name + "\" 的聚合关系 \"" + compute->agg->relation +
                            "\" 目标不可定位: " + e.message());
        }
    }
    out.target = table_of(*target);
    out.local_column = owner_column(owner, rel->local_field, "计算列 \"" + out.name + "\"");
    out.foreign_column = rel->foreign_field;
    out.indexed = target->indexes_field(rel->foreign_field);
    out.fn = fn_of(compute->agg->op);
    if (const Json* sub = json::member(lookup, format::kPipeline); sub != nullptr && sub->is_array())
        out.condition = lookup_condition(*sub);
    if (compute->agg->op != schema::AggOp::Count) {
        const std::string_view op = schema::agg_op_name(compute->agg->op);
        if (compute->agg->field.empty())
            throw CoreError("计算列 \"" + out.name + "\" 的 " + std::string(op) + " 必须引用关系字段");
        const auto col = scalar_column(*target, compute->agg->field);
        if (!col)
            throw CoreError("计算列 \"" + out.name + "\" 的聚合字段 " + compute->agg->field + " 无法映射到关系 " +
                            compute->agg->relation + " 的标量列");
        out.field = compute->agg->field;
        out.column = *col;
    }
    return out;
}

void collect_lookup(const schema::Schema& owner, const schema::Registry& registry, const Json& lookup,
                    std::optional<std::size_t> parent, std::vector<PendingJoin>& joins,
                    std::vector<std::string>& warnings) {
    const std::string& as = string_or_empty(lookup, format::kAs);
    const std::string& from = string_or_empty(lookup, format::kFrom);
    std::string rel_name;
    const schema::RelationDef* rel = resolve_relation(owner, registry, as, from, &rel_name);
    if (rel == nullptr) {
        warnings.push_back("$lookup 关系 " + as + " 无法匹配 schema，跳过 JOIN");
        return;
    }
    static const Json no_stages = Json::array();
    const Json* sub = json::member(lookup, format::kPipeline);
    const Json& stages = sub != nullptr && sub->is_array() ? *sub : no_stages;
    const schema::Schema& target = registry.get(rel->model);

    PendingJoin p;
    Join& join = p.join;
    join.parent = parent;
    join.as = as;
    join.target = table_of(target);
    join.local_column = rel->local_field;
    join.foreign_column = rel->foreign_field;
    join.indexed = target.indexes_field(rel->foreign_field);
    join.one = rel->rel_type == format::kRelOne;
    if (parent) {
        join.path = joins[*parent].join.path;
        join.ones = joins[*parent].join.ones;
    }
    join.path.push_back(rel_name);
    join.ones.push_back(join.one);
    join.condition = lookup_condition(stages);
    std::optional<std::int64_t> skip;
    for (const Json& stage : stages.get_ref<const JsonArray&>()) {
        if (const Json* s = json::member(stage, format::kSort); s != nullptr && !p.sort) p.sort = *s;
        if (const Json* s = json::member(stage, format::kSkip); s != nullptr && !skip) skip = int_arg(*s);
        if (const Json* s = json::member(stage, format::kLimit); s != nullptr && !join.page.limit)
            join.page.limit = int_arg(*s);
        if (const Json* s = json::member(stage, format::kProject); s != nullptr && s->is_object()) p.project = *s;
    }
    join.page.skip = skip && *skip > 0 ? *skip : 0;
    if (join.page.limit && *join.page.limit < 0) join.page.limit.reset();

    const std::size_t index = joins.size();
    joins.push_back(std::move(p));
    for (const Json& stage : stages.get_ref<const JsonArray&>()) {
        const Json* nested = json::member(stage, format::kLookup);
        if (!nested) continue;
        // An aggregate compute of the related rows is a value of each row,
        // not a join of raw rows.
        if (auto agg = bind_compute(target, *nested, registry)) {
            joins[index].join.computes.push_back(std::move(*agg));
            continue;
        }
        collect_lookup(target, registry, *nested, index, joins, warnings);
    }
}

std::vector<Join> finish_joins(std::vector<PendingJoin> pending, const schema::Schema& root,
                               const schema::Registry& registry) {
    (void)registry;
    for (std::size_t n = 0; n < pending.size(); ++n) {
        Join& j = pending[n].join;
        const schema::Schema& owner = j.parent ? *pending[*j.parent].join.target.schema : root;
        const schema::Schema& target = *j.target.schema;
        // A local field declared "array" holds ids: a child joins when one
        // element equals its foreign field. A window partitions by the
        // foreign field, which cannot page such children per parent.
        const schema::FieldDef* local = owner.field(j.local_column);
        if (local != nullptr && local->type == "array") {
            if (j.windowed())
                throw CoreError("$lookup 关系 " + j.as + " 的本地字段 " + j.local_column +
                                " 是数组：按父文档分页（$skip/$limit）的关系无法按数组元素分区——拒绝静默返回错误的结果");
            j.local_ids = true;
        } else {
            owner_column(owner, j.local_column, "$lookup 关系 " + j.as);
        }
        const std::optional<Json>& sort = pending[n].sort;
        if (sort && sort->is_object())
            for (const auto& [key, dir] : sort->get_ref<const JsonObject&>().in_given_order()) {
                if (const auto col = child_sort_column(target, key)) {
                    j.sort.push_back({std::nullopt, *col, is_descending(dir)});
                    continue;
                }
                if (j.windowed())
                    throw CoreError("$lookup 关系 " + j.as + " 的子 $sort 字段 " + key +
                                    " 无法映射到本层标量列，窗口函数下推不支持");
                auto nested = nested_sort(pending, n, target, key);
                if (!nested) throw CoreError("$lookup 关系 " + j.as + " 的子 $sort 字段 " + key + " 无法映射到本层标量列");
                nested->descending = is_descending(dir);
                j.sort.push_back(std::move(*nested));
            }

        // The child's id first (children merge by it), then its declared
        // fields. Only what the lookup projects leaves the database (whole
        // JSON columns for projected paths inside them); finalisation trims
        // the documents to the selection either way.
        const std::vector<std::string> projected = pending[n].project
                                                       ? projection_fields(target, &*pending[n].project)
                                                       : std::vector<std::string>{};
        auto wanted = [&](const std::string& field) {
            if (projected.empty() || field == format::kId) return true;
            return std::any_of(projected.begin(), projected.end(), [&](const std::string& p) {
                return p == field || (p.size() > field.size() && p.starts_with(field) && p[field.size()] == '.');
            });
        };
        if (target.field(format::kId) == nullptr) j.fields.emplace_back(format::kId);
        for (const auto& [field, _] : target.fields)
            if (wanted(field)) j.fields.push_back(field);
        for (ComputedAggregate& c : j.computes)
            c.output = projected.empty() || std::find(projected.begin(), projected.end(), c.name) != projected.end();
    }
    std::vector<Join> out;
    out.reserve(pending.size());
    for (PendingJoin& p : pending) out.push_back(std::move(p.join));
    return out;
}

}  // namespace kelvara::dialect::read_sql::bind_parts
