// Relation predicates: parsing (three written forms planned as one), the
// permission checks over everything a predicate touches, and the lookup
// stage of each predicate.
#include "pipeline/relation_filter.hpp"

#include "error/core_error.hpp"
#include "format/pipeline.hpp"
#include "pipeline/lookup.hpp"
#include "pipeline/util.hpp"
#include "types/profile.hpp"
#include "types/validate.hpp"

#include <algorithm>
#include <cmath>

namespace kelvara::pipeline::relation_filter {

namespace fmt = format;

namespace {

// The let variable of a nested lookup is this prefix joined to the nested relation's local field,
// so local field "authorId" gives "nrel_authorId"; the outer lookup names its own variable with
// fmt::kRelLetPrefix.
constexpr std::string_view kNestedLetPrefix = "nrel_";
// Aggregate alias of a count, both in the count_any default and in a `$count` shorthand; a having
// compares against this member of the group.
constexpr std::string_view kCountAlias = "n";
// Aggregate alias of the other shorthand tests (`$sum`, `$avg`, `$min`, `$max`), whose value comes
// from the `$of` field.
constexpr std::string_view kValueAlias = "v";

using util::dollar;
using util::object1;

// Logical operators that take an array of sub-conditions; `$not` is not among them and is handled
// separately by the callers.
bool is_logical(std::string_view key) { return key == fmt::kAnd || key == fmt::kOr || key == fmt::kNor; }

// The comparators a shorthand value may carry; `$in`/`$nin` are not accepted here, though
// empty_compare can judge them when they come through a main-form having.
bool is_comparator(std::string_view k) {
    return k == "$gt" || k == "$gte" || k == "$lt" || k == "$lte" || k == "$eq" || k == "$ne";
}

// "author.name" gives "author", and a key without a dot comes back whole, so callers test
// `head.size() != key.size()` to detect a dotted key.
std::string_view head_of(std::string_view key) {
    const std::size_t dot = key.find('.');
    return dot == std::string_view::npos ? key : key.substr(0, dot);
}

// Common prefix of every predicate error message, holding the quoted relation name.
std::string pred_msg(std::string_view name) { return "关系聚合谓词 " + quoted(name) + " "; }

// A member key of `v` whose head is a relation of `schema`.
bool holds_relation_key(const Schema& schema, const Json& v) {
    // Only the member keys of one object are inspected, not deeper levels; this is the check for a
    // logical operator whose value is not an array.
    if (!v.is_object()) return false;
    for (const auto& [k, _] : v.get_ref<const JsonObject&>())
        if (schema.relation(head_of(k))) return true;
    return false;
}

// Whether Parser::rewrite would find anything to plan or refuse in
// `value`: the same walk, reading only. Most conditions name no relation
// and are then left as they are, without a copy.
bool needs_rewrite(const Schema& schema, const Json& value) {
    // Arrays are walked element by element, which covers the branches of `$and`/`$or`/`$nor`.
    if (value.is_array()) {
        for (const Json& e : value)
            if (needs_rewrite(schema, e)) return true;
        return false;
    }
    // The walk stops at the first key that rewrite would act on: a relation key or dotted relation
    // path (planned or refused), any `$not` (rewrite must check its shape and may throw), or a
    // logical operator that hides one.
    if (!value.is_object()) return false;
    for (const auto& [key, v] : value.get_ref<const JsonObject&>()) {
        if (is_logical(key)) {
            if (v.is_array() ? needs_rewrite(schema, v) : holds_relation_key(schema, v)) return true;
        } else if (key == fmt::kNot || schema.relation(head_of(key))) {
            return true;
        }
    }
    return false;
}

// Rewrites a root condition, replacing each relation predicate with an existence test on its
// lookup alias and appending the parsed predicate to the shared `preds_`, whose size at each
// append also numbers the alias.
class Parser {
public:
    Parser(const PlanEnv& env, const Schema& schema, std::vector<RelPredicate>& preds)
        : env_(env), schema_(schema), preds_(preds) {}

    // Builds a recursive copy; scalars and other non-objects come back unchanged, and keys that
    // are not relation-related are copied as they are.
    Json rewrite(const Json& value) {
        if (value.is_array()) {
            Json out = Json::array();
            for (const Json& e : value) out.push_back(rewrite(e));
            return out;
        }
        if (!value.is_object()) return value;
        Json out = Json::object();
        auto& o = out.get_ref<JsonObject&>();
        for (const auto& [key, v] : value.get_ref<const JsonObject&>()) {
            if (is_logical(key)) {
                // A non-array logical value is passed to the database untouched unless one of its
                // keys has a relation head, since the predicate would otherwise go unplanned.
                if (!v.is_array()) {
                    // Left to the database unless a predicate would hide in it.
                    if (!holds_relation_key(schema_, v)) {
                        o.insert_or_assign(key, v);
                        continue;
                    }
                    throw CoreError(key + " 需要数组");
                }
                o.insert_or_assign(key, rewrite(v));
            } else if (key == fmt::kNot) {
                if (!v.is_object()) throw CoreError("$not 需要对象（仅支持包裹单个关系聚合谓词）");
                if (v.size() != 1) throw CoreError("$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）");
                const auto& [inner, iv] = *v.get_ref<const JsonObject&>().begin();
                if (!schema_.relation(inner))
                    throw CoreError("$not 仅支持包裹关系聚合谓词（否定 = anti-join），收到键 " + quoted(inner));
                proxy(o, build_pred(inner, iv, true));
            } else if (schema_.relation(key)) {
                proxy(o, build_pred(key, v, false));
            } else if (const std::string_view head = head_of(key); head.size() != key.size() && schema_.relation(head)) {
                throw CoreError("二级关系路径 " + quoted(key) + " 首批不支持（关系聚合谓词仅支持一级关系）");
            } else {
                o.insert_or_assign(key, v);
            }
        }
        return out;
    }

private:
    // The lookup leaves an array that holds one group when the having held and none otherwise, so
    // element ".0" existing means the predicate held; a negated predicate asks for it to be
    // absent. Aliases differ by index, so the insert never overwrites another predicate.
    void proxy(JsonObject& o, const RelPredicate& p) {
        o.insert_or_assign(p.alias + ".0", object1("$exists", Json(!p.negated)));
    }

    // Parses one predicate in main form (filter/agg/having), shorthand (empty or `$`-keyed) or
    // plain filter form (meaning some related row matches), then names and stores it; the returned
    // reference points into `preds_` and is used before the next push.
    const RelPredicate& build_pred(const std::string& name, const Json& value, bool negated) {
        const schema::RelationDef* rel = schema_.relation(name);
        if (!rel) throw CoreError("关系 " + quoted(name) + " 未在 schema " + quoted(schema_.name) + " 中定义");
        const Schema& target = env_.model(rel->model);
        const std::string m = pred_msg(name);
        if (!value.is_object()) throw CoreError(m + "必须是对象（主形式 filter/agg/having 或简写形式）");
        RelPredicate p;
        p.relation = name;
        p.target = rel->model;
        p.local_field = rel->local_field;
        p.foreign_field = rel->foreign_field;
        p.negated = negated;
        const auto& obj = value.get_ref<const JsonObject&>();
        // Main form is tested first, so an object that mixes "filter" with a `$` key is taken as
        // main form and then refused for the stray key.
        const bool main = obj.count("filter") || obj.count("agg") || obj.count("having");
        // An empty object counts as shorthand and is then refused because it carries zero
        // aggregate tests.
        const bool shorthand = obj.empty() || std::any_of(obj.begin(), obj.end(), [](const auto& kv) {
                                   return kv.first.starts_with('$');
                               });
        // The default test "at least one related row": a count aliased "n" that must be greater
        // than 0.
        auto count_any = [&] {
            p.aggs.emplace_back(std::string(kCountAlias), group::AggDef{std::string(fmt::kCount), std::nullopt});
            p.having = object1(kCountAlias, object1("$gt", Json(std::uint64_t{0})));
        };
        // Conditions on nested relation paths go into p.nested instead of the returned filter, so
        // a filter made only of such paths leaves p.filter unset.
        auto take_filter = [&](const Json& f) {
            Json r = parse_filter(target, name, f, p.nested, false);
            if (!r.empty()) p.filter = std::move(r);
        };
        if (main) {
            for (const auto& [k, _] : obj)
                if (k != "filter" && k != "agg" && k != "having")
                    throw CoreError(m + "主形式仅支持 filter/agg/having，收到 " + quoted(k));
            const Json* having = json::member(value, "having");
            if (!having || having->is_null()) throw CoreError(m + "主形式必须提供 having");
            if (!having->is_object()) throw CoreError(m + "的 having 必须是条件对象");
            if (const Json* f = json::member(value, "filter"); f && !f->is_null()) take_filter(*f);
            const Json* agg = json::member(value, "agg");
            if (!agg || agg->is_null()) throw CoreError(m + "省略 agg 时无法推导 having 引用的聚合（请显式声明 agg）");
            group::GroupSpec spec;
            try {
                spec = group::parse(target, object1("agg", *agg), env_);
            } catch (const CoreError& e) {
                throw CoreError(m + "的 agg 非法: " + e.message());
            }
            try {
                group::validate_having(spec, *having);
            } catch (const CoreError& e) {
                throw CoreError(m + "的 having 非法: " + e.message());
            }
            // Only the aggregates the having references are kept, so the group computes nothing
            // unused; a having that references none is refused because it could not depend on the
            // related rows.
            NameSet refs;
            group::collect_having_agg_refs(*having, [&](std::string_view n) { return spec.agg(n) != nullptr; }, refs);
            if (refs.empty()) throw CoreError(m + "的 having 未引用任何 agg 别名");
            for (auto& [alias, def] : spec.aggs)
                if (refs.count(alias)) p.aggs.emplace_back(alias, def);
            p.having = *having;
        } else if (shorthand) {
            // Each aggregate key is collected here, and a `$filter` is applied as the row filter;
            // exactly one test must remain.
            std::vector<std::pair<std::string, const Json*>> tests;
            for (const auto& [k, v] : obj) {
                if (k == fmt::kSum || k == fmt::kAvg || k == fmt::kMin || k == fmt::kMax || k == fmt::kCount ||
                    k == "$exists") {
                    tests.emplace_back(k, &v);
                } else if (k == "$filter") {
                    if (!v.is_null()) take_filter(v);
                } else {
                    throw CoreError(m + "简写形式不支持的键 " + quoted(k) + "（仅 $filter ＋ 恰好一个聚合谓词）");
                }
            }
            if (tests.size() != 1)
                throw CoreError(m + "简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 having）");
            const auto& [k, v] = tests.front();
            if (k == "$exists") {
                if (!v->is_boolean()) throw CoreError(m + "的 $exists 必须是布尔");
                count_any();
                // `$exists: false` flips the negation, so `{"$not": {"posts": {"$exists":
                // false}}}` starts negated, flips back, and the proxy asks for the group to exist.
                if (!v->get<bool>()) p.negated = !p.negated;
            } else {
                // Only `$count` may omit `$of`; for `{"$sum": {"$of": "price", "$gt": 10}}` this
                // gives alias "v", AggDef{"$sum", "price"} and having `{"v": {"$gt": 10}}`.
                const bool count = k == fmt::kCount;
                auto [of, op, cmp] = parse_value(*v, !count, name, k);
                if (of) scalar_field(target, name, *of);
                const std::string alias(count ? kCountAlias : kValueAlias);
                p.aggs.emplace_back(alias, group::AggDef{k, of});
                p.having = object1(alias, object1(op, std::move(cmp)));
            }
        } else {
            Json r = parse_filter(target, name, value, p.nested, false);
            if (r.empty()) throw CoreError(m + "的条件对象不能为空");
            p.filter = std::move(r);
            count_any();
        }
        // Nested aliases are numbered within their predicate and carry the relation name; the
        // predicate alias uses `preds_.size()` before the push, so predicates are numbered 0, 1, 2
        // in the order rewrite meets them.
        for (std::size_t i = 0; i < p.nested.size(); ++i)
            p.nested[i].alias = std::string(fmt::kNestedFilterAlias) + std::to_string(i) + "__" + p.nested[i].relation;
        p.alias = std::string(fmt::kRelationFilterAlias) + std::to_string(preds_.size()) + "__" + name;
        preds_.push_back(std::move(p));
        return preds_.back();
    }

    // Splits a shorthand value such as `{"$of": "price", "$gte": 3}` into of "price", op "$gte"
    // and comparand 3; any other key or a second comparator is refused.
    std::tuple<std::optional<std::string>, std::string, Json> parse_value(const Json& v, bool of_required,
                                                                           const std::string& name,
                                                                           const std::string& key) {
        const std::string m = pred_msg(name);
        if (!v.is_object()) throw CoreError(m + "的 " + key + " 值必须是对象");
        std::optional<std::string> of;
        std::string op;
        Json cmp;
        for (const auto& [k, x] : v.get_ref<const JsonObject&>()) {
            if (k == "$of") {
                if (!x.is_string()) throw CoreError(m + "的 $of 必须是字段名");
                of = x.get<std::string>();
            } else if (is_comparator(k)) {
                if (!op.empty()) throw CoreError(m + "的 " + key + " 仅允许一个比较算子（多谓词请用主形式 having）");
                op = k;
                cmp = x;
            } else {
                throw CoreError(m + "的 " + key + " 不支持的键 " + quoted(k) + "（仅 $of ＋ 一个比较算子）");
            }
        }
        if (!of && of_required) throw CoreError(m + "的 " + key + " 必须带 $of 字段");
        if (op.empty()) throw CoreError(m + "的 " + key + " 缺少比较算子（$gt/$gte/$lt/$lte/$eq/$ne）");
        return {std::move(of), std::move(op), std::move(cmp)};
    }

    // An aggregated field must be a declared, undotted, non-relation field of the target that is
    // neither an array nor an object.
    void scalar_field(const Schema& target, const std::string& name, const std::string& field) {
        const std::string m = pred_msg(name);
        if (target.relation(field))
            throw CoreError(m + "引用了关系字段 " + quoted(field) + "（仅支持一级关系的标量字段；二级路径首批不支持）");
        if (field.find('.') != std::string::npos) throw CoreError(m + "字段 " + quoted(field) + " 不可为点号路径（仅支持标量字段）");
        const schema::FieldDef* f = target.field(field);
        if (!f) throw CoreError(m + "引用了 schema 外字段 " + quoted(field));
        if (f->type == "array") throw CoreError(m + "字段 " + quoted(field) + " 是数组字段（U1/D2：仅支持标量域）");
        if (f->type == "object") throw CoreError(m + "字段 " + quoted(field) + " 是对象字段（U2/D2：仅支持标量域）");
    }

    // Checks a condition path: its head must be a declared field; a dotted path into an array
    // field is refused outright, while array and object shapes go to forbid_t2q_shape under the
    // profile chosen by `t2q`.
    void pred_field(const Schema& model, const std::string& name, const std::string& path, bool t2q) {
        const std::string m = pred_msg(name);
        const std::string_view head = head_of(path);
        const bool dotted = head.size() != path.size();
        const schema::FieldDef* f = model.field(head);
        if (!f) throw CoreError(m + "引用了 schema 外字段 " + quoted(path));
        const types::Profile profile = t2q ? types::Profile::Text2Query : types::Profile::Standard;
        if (f->type == "array") {
            if (dotted)
                throw CoreError(m + "字段 " + quoted(path) +
                                " 是数组字段索引路径（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）");
            types::forbid_t2q_shape(profile, "U1 数组字段条件", m + "字段 " + quoted(path) + " 是数组字段（U1/D2）");
        } else if (f->type == "object") {
            if (dotted)
                types::forbid_t2q_shape(profile, "U3 对象点号路径条件", m + "字段 " + quoted(path) + " 是对象点号路径（U3/D2）");
            else
                types::forbid_t2q_shape(profile, "U2 对象字段条件", m + "字段 " + quoted(path) + " 是对象字段（U2/D2）");
        }
    }

    // `inside_or` stays set once any enclosing operator is `$or` or `$nor`, so in
    // `{"$and":[{"$or":[{"author.name":1}]}]}` the nested path is refused at any depth.
    Json parse_filter(const Schema& target, const std::string& name, const Json& value,
                      std::vector<NestedRelFilter>& nested, bool inside_or) {
        const std::string m = pred_msg(name);
        if (!value.is_object()) throw CoreError(m + "的 filter 必须是对象");
        const bool t2q = env_.text2query();
        Json out = Json::object();
        auto& o = out.get_ref<JsonObject&>();
        for (const auto& [key, v] : value.get_ref<const JsonObject&>()) {
            if (is_logical(key)) {
                if (!v.is_array()) throw CoreError(m + "的 filter 中 " + key + " 需要数组");
                Json items = Json::array();
                for (const Json& e : v)
                    items.push_back(parse_filter(target, name, e, nested, inside_or || key != fmt::kAnd));
                o.insert_or_assign(key, std::move(items));
                continue;
            }
            // Only field conditions and logical operators are accepted; any other operator at this
            // level is refused.
            if (key.starts_with('$')) throw CoreError(m + "的 filter 不支持操作符 " + quoted(key) + "（仅字段条件）");
            const std::string_view head = head_of(key);
            // "author.name" on a target with relation "author" is moved into `nested` as condition
            // `{"name": ...}` and left out of the returned filter; the nested model's fields are
            // checked with the Standard profile.
            if (const schema::RelationDef* rel = target.relation(head)) {
                types::forbid_t2q_shape(env_.profile(), "8c-2 嵌套关系路径",
                                        m + "字段 " + quoted(key) + " 是嵌套关系路径（8c-2）");
                if (inside_or)
                    throw CoreError(m + "字段 " + quoted(key) +
                                    " 是嵌套关系路径（不支持出现在 $or/$nor 内：两端下推语义无法逐字节对齐）");
                if (head.size() == key.size())
                    throw CoreError(m + "字段 " + quoted(key) + " 是关系引用（须写成 关系名.字段 形式，如 \"" + key +
                                    ".<字段>\"）");
                const std::string rest(key.substr(head.size() + 1));
                const Schema& nm = env_.model(rel->model);
                if (nm.relation(head_of(rest)))
                    throw CoreError(m + "字段 " + quoted(key) + " 是三级关系路径（本轮仅支持一层嵌套关系下钻）");
                pred_field(nm, name, rest, false);
                auto it = std::find_if(nested.begin(), nested.end(),
                                       [&](const NestedRelFilter& n) { return n.relation == head; });
                if (it != nested.end()) {
                    // Several conditions on one nested relation share a single lookup by being
                    // ANDed together.
                    it->condition = merge_and(it->condition, object1(rest, v));
                } else {
                    nested.push_back({std::string(head), "", rel->model, rel->local_field, rel->foreign_field,
                                      object1(rest, v)});
                }
                continue;
            }
            pred_field(target, name, key, t2q);
            o.insert_or_assign(key, v);
        }
        return out;
    }

    const PlanEnv& env_;
    const Schema& schema_;
    std::vector<RelPredicate>& preds_;
};

// Field keys are checked one by one at every logical depth; other `$` keys and non-array logical
// values are skipped, and any unreadable field refuses the whole query with the same no-access
// error.
void check_filter_readable(const env::AccessView& access, const Json& filter) {
    if (!filter.is_object()) return;
    for (const auto& [key, v] : filter.get_ref<const JsonObject&>()) {
        if (is_logical(key)) {
            if (v.is_array())
                for (const Json& e : v) check_filter_readable(access, e);
        } else if (!key.starts_with('$') && !access.field_readable(key)) {
            throw CoreError(std::string(kNoAccess));
        }
    }
}

// Rewrites field keys under a prefix, for example `{"name": "x"}` with prefix "a." gives
// `{"a.name": "x"}`, so the condition reaches the array the nested lookup stores under alias "a";
// `$` keys and logical structure are kept.
Json prefix_filter(const Json& filter, const std::string& prefix) {
    if (!filter.is_object()) return filter;
    Json out = Json::object();
    auto& o = out.get_ref<JsonObject&>();
    for (const auto& [key, v] : filter.get_ref<const JsonObject&>()) {
        if (is_logical(key)) {
            if (!v.is_array()) throw CoreError("嵌套关系过滤中 " + key + " 需要数组");
            Json items = Json::array();
            for (const Json& e : v) items.push_back(prefix_filter(e, prefix));
            o.insert_or_assign(key, std::move(items));
        } else if (key.starts_with('$')) {
            o.insert_or_assign(key, v);
        } else {
            o.insert_or_assign(prefix + key, v);
        }
    }
    return out;
}

// Without a context nothing is checked; relation readability on the root is checked for every
// predicate before any target is inspected.
void check_permissions(const PlanEnv& env, const Schema& schema, const std::vector<RelPredicate>& preds) {
    if (!env.ctx) return;
    auto refuse = [] { throw CoreError(std::string(kNoAccess)); };
    const env::AccessView& root = env.access(schema);
    for (const RelPredicate& p : preds)
        if (!root.relation_readable(p.relation)) refuse();
    for (const RelPredicate& p : preds) {
        const Schema& target = env.model(p.target);
        const env::AccessView& ta = env.access(target);
        if (p.filter) check_filter_readable(ta, *p.filter);
        for (const NestedRelFilter& n : p.nested) {
            if (!ta.relation_readable(n.relation)) refuse();
            const env::AccessView& na = env.access(env.model(n.model));
            check_filter_readable(na, n.condition);
            // A nested model the caller may not read would otherwise be
            // probed through the predicate.
            na.ensure_readable();
        }
        // Each aggregated field must be readable on the target, since the having would otherwise
        // reveal its values.
        for (const auto& [_, def] : p.aggs)
            if (def.field && !ta.field_readable(*def.field)) refuse();
        ta.ensure_readable();
    }
}

// A value of the empty group compared as the document database does.
bool empty_compare(const Json& a, std::string_view op, const Json& v) {
    // `a` is what the group holds when no row matched: null for value aggregates and 0 for a
    // count, as empty_group sets them; null equals only null, and 0 equals any number that is
    // zero.
    const bool is_null = a.is_null();
    auto eq = [&](const Json& x) {
        if (is_null) return x.is_null();
        return x.is_number() && x.get<double>() == 0.0;
    };
    if (op == "$eq") return eq(v);
    if (op == "$ne") return !eq(v);
    if (op == "$in" || op == "$nin") {
        if (!v.is_array()) return false;
        const bool any = std::any_of(v.begin(), v.end(), eq);
        return op == "$in" ? any : !any;
    }
    if (op == "$gt" || op == "$lt" || op == "$gte" || op == "$lte") {
        // A null value satisfies an ordering only as `$gte` or `$lte` against null; against any
        // other comparand it fails.
        if (is_null) return v.is_null() && (op == "$gte" || op == "$lte");
        if (!v.is_number()) return false;
        const double x = v.get<double>();
        if (std::isnan(x)) return false;
        // The count is 0 here, so `{"$gt": -1}` holds and `{"$gt": 0}` does not; a NaN comparand
        // never holds.
        if (op == "$gt") return 0.0 > x;
        if (op == "$lt") return 0.0 < x;
        if (op == "$gte") return 0.0 >= x;
        return 0.0 <= x;
    }
    // The member is present in the stood-in group, so `$exists` holds only when asked for true.
    if (op == "$exists") return v.is_boolean() && v.get<bool>();
    // Any other operator cannot be judged here; holds_for_empty turns this into "does not hold".
    throw std::invalid_argument("unjudged");
}

// Whether the first key starts with `$` decides between an operator object and a literal compared
// by `$eq`; every operator must hold, and `$not` holds when its inner operator object does not.
bool field_holds(const Json& a, const Json& cond) {
    const bool ops = cond.is_object() && !cond.empty() && cond.get_ref<const JsonObject&>().begin()->first.starts_with('$');
    if (!ops) return empty_compare(a, "$eq", cond);
    for (const auto& [op, v] : cond.get_ref<const JsonObject&>()) {
        if (op == fmt::kNot) {
            if (!v.is_object() || field_holds(a, v)) return false;
            continue;
        }
        if (!empty_compare(a, op, v)) return false;
    }
    return true;
}

// `$and` needs all branches, `$or` at least one and `$nor` none; a key that is not an aggregate
// alias cannot be judged and throws.
bool having_holds(const Json& having, const JsonObject& values) {
    if (!having.is_object()) throw std::invalid_argument("unjudged");
    for (const auto& [key, v] : having.get_ref<const JsonObject&>()) {
        if (is_logical(key)) {
            if (!v.is_array()) throw std::invalid_argument("unjudged");
            std::size_t n = 0;
            for (const Json& e : v) n += having_holds(e, values) ? 1 : 0;
            const bool ok = key == fmt::kAnd ? n == v.size() : key == fmt::kOr ? n > 0 : n == 0;
            if (!ok) return false;
            continue;
        }
        auto it = values.find(key);
        if (it == values.end()) throw std::invalid_argument("unjudged");
        if (!field_holds(it->second, v)) return false;
    }
    return true;
}

// The group a lookup would yield over zero rows: null `_id`, 0 for counts and null for every other
// aggregate.
Json empty_group(const std::vector<std::pair<std::string, group::AggDef>>& aggs) {
    Json out = Json::object();
    out["_id"] = Json();
    for (const auto& [alias, def] : aggs) out[alias] = def.op == fmt::kCount ? Json(std::uint64_t{0}) : Json();
    return out;
}

// Builds one `$lookup` whose pipeline matches related rows, runs the nested lookups, applies
// filters and row conditions, groups, optionally stands in the empty group, and finally keeps the
// group only when the having holds.
Json pred_stage(const PlanEnv& env, const Schema& schema, const RelPredicate& p) {
    const Schema& target = env.model(p.target);
    const std::string let_var = std::string(fmt::kRelLetPrefix) + p.local_field;
    const bool is_array = lookup::is_array_local_field(schema, p.local_field);
    JsonArray conditions;
    conditions.push_back(lookup::rel_match_expr(p.foreign_field, let_var, is_array));
    if (p.filter) conditions.push_back(*p.filter);
    JsonArray sub;
    for (const NestedRelFilter& n : p.nested) {
        const Schema& nm = env.model(n.model);
        const std::string nl = std::string(kNestedLetPrefix) + n.local_field;
        const bool n_array = lookup::is_array_local_field(target, n.local_field);
        JsonArray nc;
        nc.push_back(lookup::rel_match_expr(n.foreign_field, nl, n_array));
        // Row conditions from the caller's access to the nested model restrict which nested rows
        // count.
        lookup::push_row_conditions(nc, env.access(nm));
        // A single condition is used as is, and several are wrapped in one `$and`.
        Json nmatch = nc.size() == 1 ? std::move(nc.front()) : object1(fmt::kAnd, Json(std::move(nc)));
        Json arg = Json::object();
        arg[fmt::kAs] = n.alias;
        arg[fmt::kFrom] = nm.collection;
        arg[fmt::kLet] = object1(nl, lookup::rel_let_expr(n.local_field, n_array));
        arg[fmt::kPipeline] = Json::array({util::stage(fmt::kMatch, std::move(nmatch))});
        sub.push_back(util::stage(fmt::kLookup, std::move(arg)));
        // This condition tests the nested lookup's output, so it goes into the match that follows
        // all the nested lookup stages in `sub`.
        conditions.push_back(prefix_filter(n.condition, n.alias + "."));
    }
    // Row conditions of the target apply to the related rows before grouping, so the aggregates
    // see only rows the caller may read.
    lookup::push_row_conditions(conditions, env.access(target));
    Json match = conditions.size() == 1 ? std::move(conditions.front())
                                        : object1(fmt::kAnd, Json(std::move(conditions)));
    sub.push_back(util::stage(fmt::kMatch, std::move(match)));

    Json group = Json::object();
    // Each lookup runs for one parent, so one group per parent; with an
    // array local field the foreign key differs between the related rows
    // and must not split them.
    group["_id"] = is_array ? Json() : Json(dollar(p.foreign_field));
    for (const auto& [alias, def] : p.aggs) group[alias] = group::acc_expr(def);
    sub.push_back(util::stage(fmt::kGroup, std::move(group)));
    // A having such as `{"n": {"$eq": 0}}` holds for zero rows, yet `$group` emits nothing then;
    // the facet collects the groups and `$replaceRoot` takes the first or else the empty group, so
    // the having still decides.
    if (holds_for_empty(p.having, p.aggs)) {
        // No related row means no group: stand the empty group in for it,
        // so that the having judges the parent.
        sub.push_back(util::stage(fmt::kFacet, object1("__rows", Json::array())));
        Json first = object1("$arrayElemAt", Json::array({"$__rows", Json(std::uint64_t{0})}));
        sub.push_back(util::stage("$replaceRoot", object1("newRoot", object1(fmt::kIfNull, Json::array({std::move(first), empty_group(p.aggs)})))));
    }
    // A failed having removes the group, leaving the alias array empty, which is what the root
    // proxy tests.
    sub.push_back(util::stage(fmt::kMatch, p.having));

    Json arg = Json::object();
    arg[fmt::kAs] = p.alias;
    arg[fmt::kFrom] = target.collection;
    arg[fmt::kLet] = object1(let_var, lookup::rel_let_expr(p.local_field, is_array));
    arg[fmt::kPipeline] = Json(std::move(sub));
    return util::stage(fmt::kLookup, std::move(arg));
}

}  // namespace

// Adds `b` to an existing single-key `$and` array, or wraps `a` first: `{"x":1}` and `{"y":2}`
// give `{"$and":[{"x":1},{"y":2}]}`, and a third merge appends to the same array.
Json merge_and(const Json& a, Json b) {
    Json items = Json::array();
    const Json* inner = a.is_object() && a.size() == 1 ? json::member(a, fmt::kAnd) : nullptr;
    if (inner && inner->is_array()) items = *inner;
    else items.push_back(a);
    items.push_back(std::move(b));
    return object1(fmt::kAnd, std::move(items));
}

// A having that cannot be judged counts as not holding, so no empty-group stage is added for it.
bool holds_for_empty(const Json& having, const std::vector<std::pair<std::string, group::AggDef>>& aggs) {
    const Json values = empty_group(aggs);
    try {
        return having_holds(having, values.get_ref<const JsonObject&>());
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// Returns nothing when the condition holds no relation predicate; otherwise the rewritten match
// plus one lookup stage per predicate in alias order, built only after every permission check has
// passed.
std::optional<Plan> plan(const PlanEnv& env, const Schema& schema, const Json& condition) {
    types::validate_condition(condition);
    if (!needs_rewrite(schema, condition)) return std::nullopt;
    Plan out;
    Parser parser(env, schema, out.preds);
    out.match = parser.rewrite(condition);
    if (out.preds.empty()) return std::nullopt;
    check_permissions(env, schema, out.preds);
    for (const RelPredicate& p : out.preds) out.stages.push_back(pred_stage(env, schema, p));
    return out;
}

}  // namespace kelvara::pipeline::relation_filter
