// Parsing of schema definitions into Schema records.
//
// Keys are processed in a fixed order (timestamps, fields, timestamp fields,
// relations, computes, the rest) so that the first problem in that order is
// the one reported.
#include "schema/definition.hpp"

#include "error/core_error.hpp"
#include "format/pipeline.hpp"
#include "types/truthy.hpp"

#include <algorithm>

namespace kelvara::schema {

namespace {

// This one table serves both directions: agg_op_name maps an operator to its name, and parse_agg
// maps a name to its operator.
constexpr std::pair<std::string_view, AggOp> kAggOps[] = {
    {format::kCount, AggOp::Count}, {format::kSum, AggOp::Sum}, {format::kAvg, AggOp::Avg},
    {format::kMin, AggOp::Min},     {format::kMax, AggOp::Max},
};

}  // namespace

// This is true only when an "_id" field is declared with strategy "autoincrement". parse_field
// accepts no other strategy value.
bool Schema::id_is_autoincrement() const {
    const FieldDef* id = field("_id");
    return id && id->strategy && *id->strategy == "autoincrement";
}

// Malformed entries are skipped silently. Key names keep the index object's iteration order. The
// views point into the stored index JSON, so they stay valid only while this Schema's indexes are
// unchanged.
std::vector<std::vector<std::string_view>> Schema::unique_index_keys() const {
    std::vector<std::vector<std::string_view>> out;
    for (const json::Stored& stored : indexes) {
        const Json& index = *stored;
        const Json* opts = json::member(index, "options");
        const Json* keys = json::member(index, "keys");
        if (!opts || !opts->is_object() || !keys || !keys->is_object() || keys->empty()) continue;
        const Json* unique = json::member(*opts, "unique");
        if (!unique || !types::is_truthy(*unique)) continue;
        std::vector<std::string_view> names;
        for (const auto& [key, _] : keys->get_ref<const JsonObject&>()) names.push_back(key);
        out.push_back(std::move(names));
    }
    return out;
}

// Every index with exactly one key is taken, whatever its options say. A repeated key is kept
// once, so two indexes on {"email":1} give ["email"].
std::vector<std::string_view> Schema::single_key_indexes() const {
    std::vector<std::string_view> out;
    for (const json::Stored& stored : indexes) {
        const Json* keys = json::member(*stored, "keys");
        if (!keys || !keys->is_object() || keys->size() != 1) continue;
        const std::string_view key = keys->get_ref<const JsonObject&>().begin()->first;
        if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
    }
    return out;
}

bool Schema::indexes_field(std::string_view field) const {
    // "_id" always counts. Any other field rebuilds the single-key list on every call.
    if (field == "_id") return true;
    const std::vector<std::string_view> keys = single_key_indexes();
    return std::find(keys.begin(), keys.end(), field) != keys.end();
}

const FieldDef* Schema::field(std::string_view n) const {
    auto it = fields.find(n);
    return it == fields.end() ? nullptr : &it->second;
}

const RelationDef* Schema::relation(std::string_view n) const {
    auto it = relations.find(n);
    return it == relations.end() ? nullptr : &it->second;
}

// This is a linear search, because computes is a vector of pairs rather than a map.
const ComputeDef* Schema::compute(std::string_view n) const {
    for (const auto& [cname, def] : computes)
        if (cname == n) return &def;
    return nullptr;
}

std::string_view agg_op_name(AggOp op) {
    for (const auto& [name, o] : kAggOps)
        if (o == op) return name;
    internal_error("unknown aggregate operator");
}

// No declared datasource yields "default", the same entry DataSourceConfig::resolve uses for an
// unnamed source.
std::string_view Schema::source() const { return datasource ? std::string_view(*datasource) : "default"; }

namespace {

// String elements of an array, in order; anything else is no list.
OptRoleList role_list(const Json* v) {
    // Non-string elements are dropped, so ["admin", 3] gives ["admin"]. An empty array stays an
    // empty list, which is different from no list (nullopt).
    if (!v || !v->is_array()) return std::nullopt;
    RoleList roles;
    for (const Json& e : *v)
        if (e.is_string()) roles.push_back(e.get<std::string>());
    return roles;
}

// An empty string is treated like an absent one.
std::optional<std::string> non_empty_string(const Json* v) {
    if (v && v->is_string() && !v->str().empty()) return v->get<std::string>();
    return std::nullopt;
}

std::string string_or(const Json* v, std::string fallback) {
    if (v && v->is_string()) return v->get<std::string>();
    return fallback;
}

bool truthy_member(const Json& obj, std::string_view key) {
    const Json* v = json::member(obj, key);
    return v && types::is_truthy(*v);
}

// Absent or null means timestamps on, and "s" and "ms" both just turn them on. A number such as 0
// or any other string throws.
bool timestamps_flag(const Json* v) {
    if (!v || v->is_null()) return true;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_string()) {
        const auto& s = v->str();
        if (s == "s" || s == "ms") return true;
    }
    throw CoreError("timestamps 仅支持 true/false/'ms'/'s'，实际 " + json::compact(*v));
}

FieldDef parse_field(const std::string& name, const Json& spec) {
    FieldDef f;
    // The string shorthand sets only the type; every other member keeps its default.
    if (spec.is_string()) {
        f.type = spec.get<std::string>();
        return f;
    }
    if (!spec.is_object())
        throw CoreError("字段 " + name + " 定义类型非法（须为类型字符串或对象）");
    f.type = string_or(json::member(spec, "type"), "");
    const Json* required = json::member(spec, "required");
    // Only a real boolean true makes the field required, so "yes" or 1 leave it optional.
    f.required = required && required->is_boolean() && required->get<bool>();
    // A null default is stored as no default.
    if (const Json* d = json::member(spec, "default"); d && !d->is_null()) f.default_value = *d;
    f.read = role_list(json::member(spec, "read"));
    f.write = role_list(json::member(spec, "write"));
    if (const Json* nested = json::member(spec, "fields"); nested && types::is_truthy(*nested)) f.fields = *nested;
    // Any strategy string other than "autoincrement" throws. The field name is not checked here;
    // id_is_autoincrement reads the strategy only from "_id".
    if (const auto strategy = json::string_member(spec, "strategy")) {
        if (*strategy != "autoincrement")
            throw CoreError("字段 " + name + " 的 strategy \"" + *strategy +
                            "\" 非法（仅支持 \"autoincrement\"，且仅限 _id 字段）");
        f.strategy = *strategy;
    }
    return f;
}

// Parsing a relation never throws. With no foreignField, the relation's own name is used, so
// relation "lessons" gets foreign_field "lessons".
RelationDef parse_relation(const std::string& name, const Json& spec) {
    RelationDef r;
    r.model = string_or(json::member(spec, "model"), "");
    if (auto t = non_empty_string(json::member(spec, "type"))) r.rel_type = std::move(*t);
    if (auto l = non_empty_string(json::member(spec, "localField"))) r.local_field = std::move(*l);
    r.foreign_field = non_empty_string(json::member(spec, "foreignField")).value_or(name);
    r.read = role_list(json::member(spec, "read"));
    return r;
}


// The nine checks of an aggregate compute, in order; the parsed aggregate.
AggDef parse_agg(const std::string& name, const Json& spec, const Json& agg, const RelationMap& relations) {
    const std::string q = "计算列 \"" + name + "\" ";
    // An agg compute may not also declare a truthy fn or asyncFn.
    if (truthy_member(spec, "fn") || truthy_member(spec, "asyncFn"))
        throw CoreError(q + "不能同时声明 agg 与 fn/asyncFn（二选一）");
    if (!agg.is_object()) throw CoreError(q + "的 agg 必须是对象，如 {\"$count\": \"lessons\"}");
    if (agg.size() != 1) throw CoreError(q + "的 agg 必须且只能声明一个算子键");
    // The size check above guarantees exactly one operator key here.
    const auto& [op_name, value] = *agg.get_ref<const JsonObject&>().begin();
    AggDef out;
    bool known = false;
    for (const auto& [n, op] : kAggOps)
        if (op_name == n) {
            out.op = op;
            known = true;
        }
    if (!known) throw CoreError(q + "的 agg 算子 " + op_name + " 不在白名单（$count/$sum/$avg/$min/$max）");
    // The path must be a non-empty string other than "*".
    if (!value.is_string() || value.str().empty() || value.str() == "*")
        throw CoreError(q + "的 agg 取值必须是关系路径字符串（如 \"lessons\" / \"lessons.duration\"）");
    const std::string& path = value.str();
    const auto dot = path.find('.');
    // "lessons.duration" splits into relation "lessons" and field "duration". "lessons" gives
    // relation "lessons" and no field.
    out.relation = dot == std::string::npos ? path : path.substr(0, dot);
    // The relation must already be parsed, which is why build_schema parses relations before
    // computes.
    if (!relations.contains(out.relation))
        throw CoreError(q + "的 agg 引用的关系 \"" + out.relation + "\" 未在 schema 中定义");
    const bool has_field = dot != std::string::npos;
    if (has_field) {
        const std::string_view rest = std::string_view(path).substr(dot + 1);
        // "lessons." and "lessons.a.b" are rejected; only one level after the relation is allowed.
        if (rest.empty() || rest.find('.') != std::string_view::npos)
            throw CoreError(q + "的 agg 关系路径 \"" + path + "\" 非法：仅支持单级「关系.字段」（二级路径首批不支持）");
        out.field = rest;
    }
    // $count counts whole related rows only. Every other operator needs a field, e.g. {"$sum":
    // "lessons"} throws.
    if (out.op == AggOp::Count && has_field)
        throw CoreError(q + "的 $count 仅支持关系整行计数（如 \"lessons\"），按字段计数待 P5");
    if (out.op != AggOp::Count && !has_field)
        throw CoreError(q + "的 agg 算子 " + op_name + " 必须引用关系字段（如 \"lessons.duration\"）");
    return out;
}

ComputeDef parse_compute(const std::string& name, const Json& spec, const RelationMap& relations) {
    ComputeDef c;
    // A non-object spec yields a default compute of type "any" with no callbacks.
    if (!spec.is_object()) return c;
    if (auto t = non_empty_string(json::member(spec, "type"))) c.type = std::move(*t);
    c.fn = truthy_member(spec, "fn");
    c.async_fn = truthy_member(spec, "asyncFn");
    c.fn_ref = non_empty_string(json::member(spec, "fnRef"));
    if (const Json* deps = json::member(spec, "depends"); deps && deps->is_array())
        for (const Json& d : *deps)
            if (d.is_string()) c.depends.push_back(d.get<std::string>());
    // agg is parsed only when truthy, so an absent or null agg simply leaves the compute without
    // one.
    if (const Json* agg = json::member(spec, "agg"); agg && types::is_truthy(*agg)) {
        c.agg = parse_agg(name, spec, *agg, relations);
    }
    c.read = role_list(json::member(spec, "read"));
    return c;
}

}  // namespace

namespace definition {

FieldMap normalize_fields(const Json& fields) {
    FieldMap out;
    if (!fields.is_object()) return out;
    // Each field is parsed in iteration order, so the first bad field in that order throws.
    for (const auto& [name, spec] : fields.items()) out.emplace_hint(out.end(), name, parse_field(name, spec));
    return out;
}

}  // namespace definition

namespace registry {

Schema build_schema(const Json& defn, std::string name, std::string collection) {
    Schema s;
    s.name = std::move(name);
    s.collection = std::move(collection);
    // Timestamps are checked first, so their error wins over any field or relation error.
    s.timestamps = timestamps_flag(json::member(defn, "timestamps"));
    // A null idColumn keeps "_id". Any other non-string value, or "", throws.
    if (const Json* id_column = json::member(defn, "idColumn"); id_column && !id_column->is_null()) {
        if (!id_column->is_string() || id_column->str().empty())
            throw CoreError("idColumn 必须是非空字符串，实际 " + json::compact(*id_column));
        s.id_column = id_column->str();
    }
    if (const Json* marker = json::member(defn, "presentMarker"); marker && !marker->is_null()) {
        if (!marker->is_boolean()) throw CoreError("presentMarker 仅支持 true/false，实际 " + json::compact(*marker));
        s.present_marker = marker->get<bool>();
    }
    if (const Json* fields = json::member(defn, "fields")) s.fields = definition::normalize_fields(*fields);
    if (s.timestamps) {
        // createdAt and updatedAt are added as "number" only when not declared. A user's own
        // declaration of either is kept whole.
        for (const char* ts : {"createdAt", "updatedAt"})
            if (!s.fields.contains(std::string_view(ts))) s.fields.emplace(ts, FieldDef{}).first->second.type = "number";
    }
    if (const Json* rels = json::member(defn, "relations"); rels && rels->is_object())
        for (const auto& [rname, spec] : rels->items())
            s.relations.emplace_hint(s.relations.end(), rname, parse_relation(rname, spec));
    if (const Json* comps = json::member(defn, "computes"); comps && comps->is_object())
        for (const auto& [cname, spec] : comps->items()) s.computes.emplace_back(cname, parse_compute(cname, spec, s.relations));
    s.id_prefix = string_or(json::member(defn, "idPrefix"), "");
    s.read = role_list(json::member(defn, "read"));
    s.write = role_list(json::member(defn, "write"));
    // Index entries are copied without validation. unique_index_keys and single_key_indexes skip
    // malformed ones later.
    if (const Json* idx = json::member(defn, "indexes"); idx && idx->is_array())
        s.indexes.assign(idx->begin(), idx->end());
    // An empty datasource counts as absent, so source() reports "default".
    s.datasource = non_empty_string(json::member(defn, "datasource"));
    s.namespace_ = non_empty_string(json::member(defn, "namespace"));
    return s;
}

}  // namespace registry
}  // namespace kelvara::schema
