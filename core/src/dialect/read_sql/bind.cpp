// The bind step's entry and the stage scan of an ungrouped pipeline.
//
// The scan reads the stages in order: conditions, lookups (relations,
// computed aggregates, relation filters), the root order, page and
// projection; "$unwind" and "$addFields" only where they restate what a
// lookup already gives. Any other stage is refused: answering without it
// would return rows the pipeline does not.
#include "dialect/read_sql/bind.hpp"

#include "dialect/column_ref.hpp"
#include "dialect/read_sql/bind_parts.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"
#include "format/pipeline.hpp"

#include <algorithm>

namespace kelvara::dialect::read_sql {

namespace {

using namespace bind_parts;

struct SortKey {
    std::string key;
    bool descending = false;
};

const JsonString* first_key(const Json& stage) {
    if (!stage.is_object() || stage.empty()) return nullptr;
    return &stage.get_ref<const JsonObject&>().begin()->first;
}

bool excludes_id(const Json* projection) {
    const Json* id = projection ? json::member(*projection, format::kId) : nullptr;
    if (id == nullptr) return false;
    if (id->is_boolean()) return !id->get<bool>();
    if (!id->is_number_integer()) return false;
    return id->is_number_unsigned() ? id->get<std::uint64_t>() == 0 : id->get<std::int64_t>() == 0;
}

// The stage a stage object is, by the first of the known keys it holds.
std::string_view stage_kind(const Json& stage) {
    static constexpr std::string_view kOrder[] = {format::kGroup,   format::kMatch,  format::kLookup,
                                                  format::kSort,    format::kSkip,   format::kLimit,
                                                  format::kProject, format::kFacet,  "$replaceRoot",
                                                  format::kUnwind,  format::kAddFields};
    if (stage.is_object())
        for (std::string_view k : kOrder)
            if (json::member(stage, k) != nullptr) return k;
    return {};
}

[[noreturn]] void refuse_stage(const Json& stage) {
    const JsonString* k = first_key(stage);
    throw CoreError("SQL 后端暂不支持的聚合阶段 " + (k ? *k : std::string("?")) + "：拒绝静默忽略后返回未聚合的原始行");
}

bool to_many_anywhere(const Join& j) { return std::find(j.ones.begin(), j.ones.end(), false) != j.ones.end(); }

// The root order key `key`, or nothing when no column holds it. A key
// through a to-many join orders each document by the least (or, descending,
// the greatest) of its children's values, as the document database orders
// by an array.
std::optional<RootSort> bind_root_sort(const Select& s, const std::string& key, bool descending) {
    RootSort out;
    out.descending = descending;
    // An aggregate compute orders by its joined value, the value the
    // document carries.
    for (std::size_t m = 0; m < s.computes.size(); ++m)
        if (s.computes[m].name == key) {
            out.kind = RootSort::Kind::Compute;
            out.index = m;
            return out;
        }
    const schema::Schema& schema = *s.root.schema;
    const std::size_t dot = key.find('.');
    if (dot != std::string::npos) {
        const std::string head = key.substr(0, dot);
        for (std::size_t n = 0; n < s.joins.size(); ++n) {
            const Join& j = s.joins[n];
            if (j.parent || j.path.back() != head) continue;
            const auto col = scalar_column(*j.target.schema, key.substr(dot + 1));
            if (!col) return std::nullopt;
            out.kind = RootSort::Kind::Joined;
            out.index = n;
            out.column = *col;
            return out;
        }
        const ColumnRef ref = field_column_ref(schema, key);
        if (ref.kind != ColumnRef::Kind::JsonPath) return std::nullopt;
        out.kind = RootSort::Kind::JsonPath;
        out.column = ref.name;
        out.segments = ref.segments;
        return out;
    }
    if (schema.relation(key) != nullptr) return std::nullopt;
    const ColumnRef ref = field_column_ref(schema, key);
    if (ref.kind != ColumnRef::Kind::Plain) return std::nullopt;
    out.column = ref.name;
    return out;
}

Select bind_select(Table root, const Json& stages, const schema::Registry& registry,
                   std::vector<std::string>& warnings, JsonArray& unsupported) {
    const schema::Schema& schema = *root.schema;
    Select s;
    s.root = std::move(root);
    std::vector<PendingJoin> pending;
    std::vector<std::string> filter_as;
    std::vector<SortKey> sorts;
    std::optional<std::vector<std::string>> fields;
    if (stages.is_array())
        for (const Json& stage : stages.get_ref<const JsonArray&>()) {
            const std::string_view kind = stage_kind(stage);
            if (kind.empty()) refuse_stage(stage);
            const Json& v = *json::member(stage, kind);
            if (kind == format::kMatch) {
                s.conditions.push_back(v);
            } else if (kind == format::kLookup) {
                if (is_relation_filter(v)) {
                    filter_as.emplace_back();
                    s.filters.push_back(bind_relation_filter(v, schema, registry, &filter_as.back()));
                } else if (auto agg = bind_compute(schema, v, registry)) {
                    s.computes.push_back(std::move(*agg));
                } else {
                    collect_lookup(schema, registry, v, std::nullopt, pending, warnings);
                }
            } else if (kind == format::kSort) {
                if (v.is_object())
                    for (const auto& [key, dir] : v.get_ref<const JsonObject&>().in_given_order())
                        sorts.push_back({key, is_descending(dir)});
            } else if (kind == format::kSkip) {
                s.page.skip = int_arg(v).value_or(0);
            } else if (kind == format::kLimit) {
                s.page.limit = int_arg(v);
            } else if (kind == format::kProject) {
                fields = projection_fields(schema, &v);
            } else if (kind == format::kFacet || kind == "$replaceRoot") {
                throw CoreError("SQL 后端暂不支持的聚合阶段 " + std::string(kind));
            } else if (kind == format::kUnwind) {
                const auto p = json::string_member(v, format::kPath);
                std::string path = p ? *p : std::string();
                const std::string rel = path.starts_with('$') ? path.substr(1) : path;
                const bool ok = v.is_object() && p != nullptr &&
                                std::any_of(pending.begin(), pending.end(), [&](const PendingJoin& j) {
                                    return j.join.path.size() == 1 && j.join.one && j.join.path.back() == rel;
                                });
                if (!ok) throw CoreError("SQL 后端不支持的 $unwind 路径 " + path + "（非 one 关系 $lookup 产物）");
            } else if (kind == format::kAddFields) {
                bool ok = v.is_object() && !v.empty();
                if (ok)
                    for (const auto& [key, _] : v.get_ref<const JsonObject&>())
                        ok = ok && std::any_of(s.computes.begin(), s.computes.end(),
                                               [&](const ComputedAggregate& c) { return c.name == key; });
                if (!ok) throw CoreError("SQL 后端暂不支持的聚合阶段 $addFields：拒绝静默忽略后返回未聚合的原始行");
            }
        }

    // Paging the root over a to-many join would page joined rows, not documents.
    if (s.page.skip > 0 || s.page.limit)
        for (const PendingJoin& p : pending)
            if (to_many_anywhere(p.join))
                throw CoreError("$lookup 关系 " + p.join.as +
                                " 是一对多 JOIN，根层 $skip/$limit 会按连接后的行而非文档分页——拒绝静默返回错误的页");
    s.joins = finish_joins(std::move(pending), schema, registry);

    // "_id" first (documents merge by it), then the projected or declared
    // fields; relations and computed fields have their own columns or none.
    s.fields.emplace_back(format::kId);
    const auto names = fields ? *fields : projection_fields(schema, nullptr);
    for (const std::string& name : names) {
        if (name == format::kId) continue;
        if (schema.relation(name) != nullptr || schema.compute(name) != nullptr) continue;
        s.fields.push_back(name);
    }
    // A path below an aggregate names nothing in a number, so the document
    // database's projection drops the value: so does the row.
    for (ComputedAggregate& c : s.computes)
        c.output = !fields || std::find(fields->begin(), fields->end(), c.name) != fields->end();

    for (const Json& c : s.conditions) bind_filter_keys(c, filter_as, s);

    for (const SortKey& item : sorts) {
        if (auto sort = bind_root_sort(s, item.key, item.descending)) {
            s.order.push_back(std::move(*sort));
            continue;
        }
        warnings.push_back("$sort 字段 " + item.key +
                           " 无法映射到有效列（未知字段 / object·array 字段 / 无对应 $lookup），未下推排序");
        Json entry = Json::object();
        entry["code"] = "sortField";
        entry["field"] = item.key;
        entry["reason"] = "$sort 字段无法映射到有效列，需 Host 侧兜底排序";
        unsupported.push_back(std::move(entry));
    }
    return s;
}

}  // namespace

Select bind_find(Table root, const Json& filter, const Json* projection, bool count) {
    const schema::Schema& schema = *root.schema;
    Select s;
    s.root = std::move(root);
    s.count = count;
    s.conditions.push_back(filter);
    if (count) return s;
    std::vector<std::string> fields = projection_fields(schema, projection);
    if (!excludes_id(projection) && std::find(fields.begin(), fields.end(), format::kId) == fields.end())
        fields.insert(fields.begin(), std::string(format::kId));
    for (std::string& name : fields)
        if (schema.compute(name) == nullptr) s.fields.push_back(std::move(name));  // computes: post-processing
    return s;
}

ReadPlan bind_aggregate(Table root, const Json& stages, const schema::Registry& registry,
                        std::vector<std::string>& warnings, JsonArray& unsupported) {
    if (is_grouped(stages)) return bind_group(std::move(root), stages, registry);
    return bind_select(std::move(root), stages, registry, warnings, unsupported);
}

}  // namespace kelvara::dialect::read_sql
