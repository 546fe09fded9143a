// Grouped pipelines. Checks run in a fixed order so that the first problem
// reported is always the same one.
#include "pipeline/group.hpp"

#include "error/core_error.hpp"
#include "format/pipeline.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/util.hpp"
#include "types/profile.hpp"
#include "types/validate.hpp"

#include <algorithm>

namespace kelvara::pipeline::group {

namespace fmt = format;

namespace {

// Prefix of the $lookup variable holding the local key: relation "owner" uses "g_owner", read in
// the join as "$$g_owner".
constexpr std::string_view kJoinVar = "g_";
// Name of the $facet output that collects the rows of a group over the whole table.
constexpr std::string_view kRows = "__rows";
constexpr std::string_view kId = "_id";


using util::dollar;
using util::object1;

// "owner.name" gives "owner"; a key with no dot is returned whole.
std::string_view head_of(std::string_view key) {
    const std::size_t dot = key.find('.');
    return dot == std::string_view::npos ? key : key.substr(0, dot);
}

// The accepted aggregate operators; parse refuses any other.
bool is_operator(std::string_view op) {
    return op == fmt::kCount || op == fmt::kSum || op == fmt::kAvg || op == fmt::kMin || op == fmt::kMax;
}

// Keys whose value must be an array of sub-conditions, in both walk_having and rewrite_having.
bool is_logical(std::string_view key) { return key == fmt::kAnd || key == fmt::kOr || key == fmt::kNor; }

// Returns normally only for three shapes: a scalar field named directly, a dotted path into an
// object field (subject to the profile), or "relation.field" through a one relation to a scalar
// field of its target; anything else throws.
void parse_key(const Schema& schema, const std::string& key, const PlanEnv& env) {
    if (schema.relation(key))
        throw CoreError("$group 的 by 键 " + quoted(key) + " 是关系名（分组键仅支持标量域，不支持关系字段）");
    const std::string_view head = head_of(key);
    const bool dotted = head.size() != key.size();
    if (dotted) {
        // A dotted key whose head is a declared relation is judged against the related model; an
        // unknown target model is reported as a missing field.
        if (const schema::RelationDef* rel = schema.relation(head)) {
            if (rel->rel_type != fmt::kRelOne)
                throw CoreError("$group 的 by 键 " + quoted(key) + " 走 many 关系 " + quoted(head) +
                                "（会扇出行数破坏聚合语义；仅支持 one 关系路径）");
            // For "owner.name", rest and segment are both "name"; for "owner.addr.city" segment is
            // "addr" and differs from rest, so the key is refused.
            const std::string_view rest = std::string_view(key).substr(head.size() + 1);
            const std::string_view segment = head_of(rest);
            const Schema* target = env.registry.find(rel->model);
            const schema::FieldDef* f = target ? target->field(segment) : nullptr;
            if (!f)
                throw CoreError("$group 的 by 键 " + quoted(key) + " 引用了关系 " + quoted(head) + " 的 schema 外字段 " +
                                quoted(segment));
            // The SQL side maps the related field to a column: a path below
            // a scalar, or into a structured field, has none.
            if (segment.size() != rest.size() || f->type == "array" || f->type == "object")
                throw CoreError("$group 的 by 键 " + quoted(key) + " 须是关系 " + quoted(head) + " 的标量字段（不支持点号路径 / object / array）");
            return;
        }
    }
    // Otherwise the head must be a field of this model, whether or not the key is dotted.
    const schema::FieldDef* f = schema.field(head);
    if (!f) throw CoreError("$group 的 by 键 " + quoted(key) + " 引用了 schema 外字段 " + quoted(head));
    if (f->type == "array") throw CoreError("$group 的 by 键 " + quoted(key) + " 是数组字段（分组键仅支持标量域）");
    if (f->type == "object") {
        if (!dotted)
            throw CoreError("$group 的 by 键 " + quoted(key) + " 是对象字段（须用点号路径指明子字段，如 \"" + key +
                            ".<子字段>\")");
        types::forbid_t2q(env.profile(), "$group.by object 点号路径");
        return;
    }
    // A dotted path below a scalar field names nothing the SQL side could
    // select, and would group every row under null on the document side.
    if (dotted)
        throw CoreError("$group 的 by 键 " + quoted(key) + " 是标量字段 " + quoted(head) + " 的点号路径（仅 object 字段可用点号路径）");
}

// Checks key names only, recursing into logical arrays and skipping non-object elements; values
// under a by key or alias, such as {"$gt": 5}, are not walked here.
void walk_having(const GroupSpec& spec, const Json& having) {
    for (const auto& [key, value] : having.get_ref<const JsonObject&>()) {
        if (is_logical(key)) {
            if (!value.is_array()) throw CoreError("$having 的 " + key + " 需要数组");
            for (const Json& e : value)
                if (e.is_object()) walk_having(spec, e);
        } else if (key.starts_with('$')) {
            throw CoreError("$having 不支持操作符 " + key + "（仅可引用 by 键 / agg 别名，支持 $and/$or/$nor）");
        } else if (!spec.is_key(key) && !spec.agg(key)) {
            throw CoreError("$having 引用了未声明的字段 " + quoted(key) + "（仅可引用 by 键 / agg 别名）");
        }
    }
}

// One by key makes the group's _id the key's value itself; several make _id an object, so by ["a",
// "b"] refers to "a" as "_id.a".
std::string key_ref(const GroupSpec& spec, const std::string& key) {
    return spec.by.size() == 1 ? std::string(kId) : std::string(kId) + "." + key;
}

// Aliases are top-level fields of the grouped rows and keep their names; by keys become _id paths,
// a logical operator with a non-array value becomes an empty array, and a non-object passes
// unchanged.
Json rewrite_having(const GroupSpec& spec, const Json& having) {
    if (!having.is_object()) return having;
    Json out = Json::object();
    auto& o = out.get_ref<JsonObject&>();
    for (const auto& [key, value] : having.get_ref<const JsonObject&>()) {
        if (is_logical(key)) {
            Json items = Json::array();
            if (value.is_array())
                for (const Json& e : value) items.push_back(rewrite_having(spec, e));
            o.insert_or_assign(key, std::move(items));
        } else if (spec.is_key(key)) {
            o.insert_or_assign(key_ref(spec, key), value);
        } else {
            o.insert_or_assign(key, value);
        }
    }
    return out;
}

// If two caller keys rewrite to the same name, the later value wins while the rank of the first is
// kept.
Json rewrite_order(const GroupSpec& spec, const Json& sort) {
    if (!sort.is_object()) return sort;
    Json out = Json::object();
    auto& o = out.get_ref<JsonObject&>();
    // The rewritten keys rank one another as the caller's did.
    std::vector<std::string_view> order;
    for (const auto& [key, value] : sort.get_ref<const JsonObject&>().in_given_order()) {
        auto [member, fresh] = o.insert_or_assign(spec.is_key(key) ? key_ref(spec, key) : key, value);
        if (fresh) order.push_back(member->first);
    }
    o.set_given_order(order);
    return out;
}

// "a.b" under {} gives {"a": {"b": v}}, reusing an existing object at "a"; a prefix already
// holding a non-object leaves the value out.
void insert_nested(JsonObject& obj, std::string_view path, Json value) {
    JsonObject* at = &obj;
    while (true) {
        const std::size_t dot = path.find('.');
        if (dot == std::string_view::npos) {
            at->insert_or_assign(std::string(path), std::move(value));
            return;
        }
        auto [it, _] = at->emplace(path.substr(0, dot), Json::object());
        if (!it->second.is_object()) return;
        at = &it->second.get_ref<JsonObject&>();
        path = path.substr(dot + 1);
    }
}

}  // namespace

// A linear scan over by, which keeps the caller's key order.
bool GroupSpec::is_key(std::string_view name) const { return std::find(by.begin(), by.end(), name) != by.end(); }

// Aliases are searched in the order parse recorded them; an unknown alias gives null.
const AggDef* GroupSpec::agg(std::string_view alias) const {
    for (const auto& [a, def] : aggs)
        if (a == alias) return &def;
    return nullptr;
}

// An absent or null by means no keys (one group over the table); each key is checked by parse_key
// before the duplicate test, so an invalid repeated key reports its shape problem first.
GroupSpec parse(const Schema& schema, const Json& value, const PlanEnv& env) {
    if (!value.is_object()) throw CoreError("$group 参数必须是对象 { by, agg }");
    GroupSpec spec;
    const Json* by = json::member(value, "by");
    if (by && !by->is_null()) {
        if (!by->is_array()) throw CoreError("$group.by 必须是字段名数组（省略 / [] = 全表单组）");
        for (const Json& k : *by) {
            if (!k.is_string()) throw CoreError("$group.by 的元素必须是字段名字符串");
            const std::string& key = k.str();
            parse_key(schema, key, env);
            if (spec.is_key(key)) throw CoreError("$group.by 存在重复键 " + quoted(key));
            spec.by.push_back(key);
        }
    }
    const Json* agg = json::member(value, "agg");
    if (agg && !agg->is_null()) {
        if (!agg->is_object()) throw CoreError("$group.agg 必须是对象 { 别名: { 算子: 字段 } }");
        // Aliases are recorded in the agg object's iteration order, which is the order the $group
        // stage later emits them.
        for (const auto& [alias, def] : agg->get_ref<const JsonObject&>()) {
            if (alias.empty()) throw CoreError("$group.agg 的别名不能为空");
            if (spec.is_key(alias)) throw CoreError("$group.agg 别名 " + quoted(alias) + " 与 by 键冲突");
            if (!def.is_object()) throw CoreError("$group.agg " + quoted(alias) + " 的定义必须是对象");
            if (def.size() != 1) throw CoreError("$group.agg " + quoted(alias) + " 必须恰有一个算子键");
            const auto& [op, field] = *def.get_ref<const JsonObject&>().begin();
            if (!is_operator(op))
                throw CoreError("$group.agg " + quoted(alias) + " 的算子 " + op + " 不在白名单（$count/$sum/$avg/$min/$max）");
            if (!field.is_string())
                throw CoreError("$group.agg " + quoted(alias) + "（" + op + "）必须带标量字段名（$count 可用 \"*\"）");
            const std::string& f = field.str();
            AggDef d{op, std::nullopt};
            // {"$count": "*"} leaves the field empty and counts rows; any other operand must name
            // a plain scalar field of this model.
            if (!(op == fmt::kCount && f == "*")) {
                const std::string where = "$group 的 agg " + quoted(alias) + "（" + op + "）";
                if (schema.relation(f)) throw CoreError(where + "引用了关系 " + quoted(f) + "（仅支持标量字段）");
                if (f.find('.') != std::string::npos)
                    throw CoreError(where + "字段 " + quoted(f) + " 不可为点号路径（仅支持标量字段）");
                const schema::FieldDef* fd = schema.field(f);
                if (!fd) throw CoreError(where + "引用了 schema 外字段 " + quoted(f));
                if (fd->type == "array" || fd->type == "object")
                    throw CoreError(where + "字段 " + quoted(f) + " 必须是标量字段");
                d.field = f;
            }
            spec.aggs.emplace_back(alias, std::move(d));
        }
    }
    // An empty by with no aggs would group nothing, so at least one of the two is required.
    if (spec.by.empty() && spec.aggs.empty()) throw CoreError("$group 至少需要 by 键或 agg 别名之一");
    return spec;
}

// Without a context nothing is checked; every refusal throws the same kNoAccess message, naming
// neither the key nor the field.
void validate_read_permission(const PlanEnv& env, const Schema& schema, const GroupSpec& spec) {
    if (!env.ctx) return;
    const env::AccessView& access = env.access(schema);
    auto refuse = [] { throw CoreError(std::string(kNoAccess)); };
    for (const std::string& key : spec.by) {
        const std::string_view head = head_of(key);
        // Only a dotted key whose head is a relation takes the relation route; a plain field or an
        // object-field path is judged whole on this model.
        const schema::RelationDef* rel = head.size() != key.size() ? schema.relation(head) : nullptr;
        if (!rel) {
            if (!access.field_readable(key)) refuse();
            continue;
        }
        // The whole key names no field of this model: judge the relation
        // here and the related field on its own model.
        if (!access.relation_readable(head)) refuse();
        const env::AccessView& target = env.access(env.model(rel->model));
        if (!target.readable()) refuse();
        // For "owner.name" the target model judges "name".
        if (!target.field_readable(std::string_view(key).substr(head.size() + 1))) refuse();
    }
    // A {"$count": "*"} aggregate reads no field, so it needs no permission.
    for (const auto& [_, def] : spec.aggs)
        if (def.field && !access.field_readable(*def.field)) refuse();
}

void validate_having(const GroupSpec& spec, const Json& having) {
    if (!having.is_object()) throw CoreError("$having 必须是条件对象");
    walk_having(spec, having);
}

// {"$count": "*"} becomes {"$sum": 1}; {"$count": "f"} becomes $sum over $cond of ($ifNull f null
// == null) giving 0 else 1, so missing and null values both count 0; other operators apply
// directly to "$f".
Json acc_expr(const AggDef& agg) {
    if (agg.op == fmt::kCount) {
        if (!agg.field) return object1(fmt::kSum, Json(std::uint64_t{1}));
        Json is_null = object1(fmt::kEq, Json::array({object1(fmt::kIfNull, Json::array({dollar(*agg.field), Json()})), Json()}));
        return object1(fmt::kSum, object1(fmt::kCond, Json::array({std::move(is_null), Json(std::uint64_t{0}),
                                                                   Json(std::uint64_t{1})})));
    }
    return object1(agg.op, dollar(*agg.field));
}

// Collects every name that passes pred, at any depth inside logical arrays, skipping operator
// keys.
void collect_having_agg_refs(const Json& value, const std::function<bool(std::string_view)>& pred, NameSet& out) {
    if (!value.is_object()) return;
    for (const auto& [key, v] : value.get_ref<const JsonObject&>()) {
        if (is_logical(key)) {
            if (v.is_array())
                for (const Json& e : v) collect_having_agg_refs(e, pred, out);
        } else if (!key.starts_with('$') && pred(key)) {
            out.insert(key);
        }
    }
}

// All validation happens before any stage is built, so a failing query produces no partial
// pipeline.
JsonArray build_stages(const PlanEnv& env, const GroupSpec& spec, const std::vector<std::string>& fields,
                       bool no_relations, const Schema& schema, const StageArgs& args) {
    if (!no_relations) throw CoreError("$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）");
    if (fields.empty()) throw CoreError("$group 查询必须显式选择输出字段（by 键 / agg 别名）");
    for (const std::string& f : fields)
        if (!spec.is_key(f) && !spec.agg(f))
            throw CoreError("选择集字段 " + quoted(f) + " 未在 $group 的 by 键 / agg 别名中声明");
    if (args.having) {
        types::validate_condition(*args.having);
        validate_having(spec, *args.having);
    }
    if (args.sort) {
        if (!args.sort->is_object()) throw CoreError("$sort 必须是对象");
        for (const auto& [key, _] : args.sort->get_ref<const JsonObject&>())
            if (!spec.is_key(key) && !spec.agg(key))
                throw CoreError("$sort 键 " + quoted(key) + " 不在 $group 的 by 键 / agg 别名域内");
    }

    // Aliases computed: the selected ones, those the having tests and those
    // the sort orders by (an alias sorted on but not selected is computed
    // and left out of the output rows).
    auto is_alias = [&](std::string_view n) { return spec.agg(n) != nullptr; };
    // Aliases outside this set are never computed in the $group stage.
    NameSet needed;
    for (const std::string& f : fields)
        if (is_alias(f)) needed.insert(f);
    if (args.having) collect_having_agg_refs(*args.having, is_alias, needed);
    if (args.sort)
        for (const auto& [key, _] : args.sort->get_ref<const JsonObject&>())
            if (is_alias(key)) needed.insert(key);

    JsonArray out;
    NameSet joined;
    // One lookup per distinct relation among dotted by keys: "owner.name" and "owner.age" share a
    // single join, and dotted object-field paths are skipped.
    for (const std::string& key : spec.by) {
        const std::string_view head = head_of(key);
        if (head.size() == key.size()) continue;
        const schema::RelationDef* rel = schema.relation(head);
        if (!rel || !joined.insert(std::string(head)).second) continue;
        const Schema& target = env.model(rel->model);
        const std::string var = std::string(kJoinVar) + std::string(head);
        JsonArray conditions;
        // The joined rows are those whose foreign_field equals this document's local_field, passed
        // in through the let variable.
        conditions.push_back(object1(fmt::kExpr, object1(fmt::kEq, Json::array({dollar(rel->foreign_field),
                                                                                "$$" + var}))));
        // The joined rows are those the caller may read, as in any lookup.
        lookup::push_row_conditions(conditions, env.access(target));
        // A single condition is used as is; more are wrapped in $and.
        Json match = conditions.size() == 1 ? std::move(conditions.front())
                                            : object1(fmt::kAnd, Json(std::move(conditions)));
        Json arg = Json::object();
        arg[fmt::kAs] = std::string(head);
        arg[fmt::kFrom] = target.collection;
        arg[fmt::kLet] = object1(var, dollar(rel->local_field));
        arg[fmt::kPipeline] = Json::array({util::stage(fmt::kMatch, std::move(match))});
        out.push_back(util::stage(fmt::kLookup, std::move(arg)));
        // The unwind makes "owner.name" a path to one value that the $group _id can reference.
        out.push_back(lookup::unwind_stage(head));
    }
    // build_pipeline has already checked this condition's shape and read access; here it is
    // validated and placed after the joins, so it sees the joined fields.
    if (args.condition) {
        types::validate_condition(*args.condition);
        out.push_back(util::stage(fmt::kMatch, *args.condition));
    }

    Json group = Json::object();
    auto& g = group.get_ref<JsonObject&>();
    // _id is null for one group over the table, "$key" for one key, and a nested object for
    // several: by ["a", "addr.city"] gives {"a": "$a", "addr": {"city": "$addr.city"}}.
    if (spec.by.empty()) {
        g.emplace(kId, Json());
    } else if (spec.by.size() == 1) {
        g.emplace(kId, dollar(spec.by.front()));
    } else {
        Json id = Json::object();
        for (const std::string& key : spec.by) insert_nested(id.get_ref<JsonObject&>(), key, dollar(key));
        g.emplace(kId, std::move(id));
    }
    for (const auto& [alias, def] : spec.aggs)
        if (needed.count(alias)) g.emplace(alias, acc_expr(def));
    out.push_back(util::stage(fmt::kGroup, std::move(group)));

    // With nothing matched, $group emits no row; $facet gathers zero or one row into __rows, and
    // $ifNull on its first element falls back to defaults such as {"_id": null, "n": 0, "total":
    // null}.
    if (spec.by.empty()) {
        // One row even when nothing matched: counts 0, the rest null.
        Json defaults = Json::object();
        defaults[std::string(kId)] = Json();
        for (const auto& [alias, def] : spec.aggs)
            if (needed.count(alias)) defaults[alias] = def.op == fmt::kCount ? Json(std::uint64_t{0}) : Json();
        out.push_back(util::stage(fmt::kFacet, object1(kRows, Json::array())));
        Json first = object1("$arrayElemAt", Json::array({dollar(kRows), Json(std::uint64_t{0})}));
        out.push_back(util::stage("$replaceRoot", object1("newRoot", object1(fmt::kIfNull, Json::array({std::move(first), std::move(defaults)})))));
    }
    // The having runs on grouped rows, after the single-group defaults, with by keys rewritten to
    // their _id paths.
    if (args.having) out.push_back(util::stage(fmt::kMatch, rewrite_having(spec, *args.having)));
    Json order;
    if (args.sort) order = rewrite_order(spec, *args.sort);
    // Sort, skip and limit apply after the having, to grouped rows.
    util::append_order(out, args.sort ? &order : nullptr, args.skip, args.limit);

    Json proj = Json::object();
    auto& p = proj.get_ref<JsonObject&>();
    // _id is kept only when it is both selected and a by key; otherwise the projection drops it.
    const bool id_selected = std::find(fields.begin(), fields.end(), kId) != fields.end() && spec.is_key(kId);
    if (!id_selected) p.emplace(kId, Json(std::uint64_t{0}));
    NameSet selected(fields.begin(), fields.end());
    for (const std::string& key : spec.by) {
        if (!selected.count(key)) continue;
        // With a single by key "_id" already holds its value, so 1 keeps it; otherwise each
        // selected key is read back from _id, e.g. by ["a", "b"] projects a as "$_id.a".
        if (key == kId) p.insert_or_assign(key, spec.by.size() == 1 ? Json(std::uint64_t{1}) : Json("$_id._id"));
        else p.insert_or_assign(key, spec.by.size() == 1 ? Json("$_id") : Json("$_id." + key));
    }
    // Unselected aliases, such as one computed only for the sort, are left out here.
    for (const auto& [alias, _] : spec.aggs)
        if (selected.count(alias)) p.insert_or_assign(alias, Json(std::uint64_t{1}));
    out.push_back(util::stage(fmt::kProject, std::move(proj)));
    return out;
}

}  // namespace kelvara::pipeline::group
