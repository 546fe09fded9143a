// Conditions on fields kept in JSON columns, meaning what they mean on the
// document database.
//
// A path inside a JSON column is walked one segment at a time. The value
// reached so far is an object, whose member is taken; an array, whose
// object elements each give theirs (scalars and arrays inside it give
// nothing); or anything else, below which the path is missing. Each way
// through is a branch: the element sources it iterates (json_elements),
// the type tests met on the way, and the value it reaches, SQL NULL where
// the path is missing. A condition holds when it holds at the end of some
// branch, on the value reached or, when that is an array, on one of its
// elements. "$size", "$elemMatch" and "$exists" look at the value itself,
// never at its elements. Negations ("$ne", "$nin", "$not") complement the
// positive condition over the whole field, so "$ne" matches a document only
// when no element equals the value.
//
// Inside "$elemMatch" an element is tested as it is: with operators, the
// element itself is compared; with field names, the element is a document
// whose paths are walked as above.
//
// A numeric segment also indexes an array on the document database; where
// the value before it may be an array, such a path is refused.
#include "dialect/filter.hpp"
#include "dialect/present.hpp"

#include "error/core_error.hpp"
#include "types/truthy.hpp"

#include <cmath>
#include <functional>

namespace kelvara::dialect::filter::json_field {

namespace {

constexpr std::string_view kFalse = "1 = 0";
constexpr std::string_view kTrue = "1 = 1";

WhereClause text(std::string sql, bool total = false) { return WhereClause{std::move(sql), {}, total}; }

WhereClause constant(bool value) { return text(std::string(value ? kTrue : kFalse), true); }

bool is_false(const WhereClause& c) { return c.sql == kFalse; }

bool is_composite(const Json& v) { return v.is_array() || v.is_object(); }

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

bool is_group(std::string_view key) { return key == "$and" || key == "$or" || key == "$nor"; }

// What a value reached may be, as far as the declaration tells.
enum class Kind : unsigned char { Unknown, Array, Object };

// Where a condition's path starts: a JSON value and the segments below it.
struct Path {
    std::string root;
    Kind kind = Kind::Unknown;
    std::vector<std::string> segments;
};

// One way through a path.
struct Branch {
    std::vector<std::string> from;    // element sources, each free to name the ones before it
    std::vector<std::string> guards;  // type tests on the way
    std::string value;                // the JSON value reached, NULL where missing
    Kind kind = Kind::Unknown;
};

// What a condition applies to: a path, walked and its arrays' elements
// tried, or one value taken as it is (an element inside "$elemMatch").
struct Target {
    const Path* path = nullptr;
    std::string value;    // without a path
    std::string label;    // the field's expression as messages name it
    std::string name;     // the field as the filter names it
    std::string present;  // a whole column: its present test; "" otherwise
};

using ValueTest = std::function<WhereClause(const std::string& value)>;

struct Source {
    std::string from;
    std::string element;
};

Source elements(Ctx& ctx, const std::string& value) {
    const std::string alias = "__e" + std::to_string(++ctx.sources);
    return {fill(ctx.dialect.json_elements, {{"v", value}, {"e", alias}}),
            fill(ctx.dialect.json_element, {{"e", alias}})};
}

std::string is_array(const Ctx& ctx, const std::string& v) { return fill(ctx.dialect.json_is_array, {{"v", v}}); }

std::string is_object(const Ctx& ctx, const std::string& v) { return fill(ctx.dialect.json_is_object, {{"v", v}}); }

std::string member(const Ctx& ctx, const std::string& value, const std::string& segment) {
    return fill(ctx.dialect.json_value_at, {{"c", value}, {"path", json_path_literal(ctx.dialect, {segment})}});
}

WhereClause exists(const std::vector<std::string>& from, WhereClause body) {
    std::string sources;
    for (const std::string& f : from) sources += (sources.empty() ? "" : ", ") + f;
    body.sql = "EXISTS (SELECT 1 FROM " + sources + " WHERE " + body.sql + ")";
    body.total = true;
    return body;
}

WhereClause any_of(std::vector<WhereClause> parts) {
    std::erase_if(parts, [](const WhereClause& c) { return is_false(c); });
    if (parts.empty()) return constant(false);
    return and_group(std::move(parts), "OR");
}

std::vector<Branch> reach(Ctx& ctx, const Path& path) {
    std::vector<Branch> branches{Branch{{}, {}, path.root, path.kind}};
    for (const std::string& segment : path.segments) {
        std::vector<Branch> next;
        for (const Branch& b : branches) {
            // The member of an object; below a scalar or null, and below a
            // missing array column, the path is missing.
            Branch m = b;
            if (b.kind != Kind::Object) m.guards.push_back("NOT COALESCE(" + is_array(ctx, b.value) + ", FALSE)");
            m.value = member(ctx, b.value, segment);
            m.kind = Kind::Unknown;
            next.push_back(std::move(m));
            if (b.kind == Kind::Object) continue;
            // The members of the array's objects.
            Source s = elements(ctx, b.value);
            Branch e = b;
            e.from.push_back(std::move(s.from));
            e.guards.push_back(is_object(ctx, s.element));
            e.value = member(ctx, s.element, segment);
            e.kind = Kind::Unknown;
            next.push_back(std::move(e));
        }
        branches = std::move(next);
    }
    return branches;
}

// `test` at the end of some branch of the path.
WhereClause on_some_branch(Ctx& ctx, const Path& path, const std::function<WhereClause(const Branch&)>& test) {
    std::vector<WhereClause> alternatives;
    for (const Branch& b : reach(ctx, path)) {
        WhereClause at_end = test(b);
        if (is_false(at_end)) continue;
        std::vector<WhereClause> parts;
        for (const std::string& g : b.guards) parts.push_back(text(g));
        parts.push_back(std::move(at_end));
        WhereClause body = and_group(std::move(parts), "AND");
        alternatives.push_back(b.from.empty() ? std::move(body) : exists(b.from, std::move(body)));
    }
    return any_of(std::move(alternatives));
}

// `test` on the value or, for a path, on a value reached or one of its
// elements. `whole` says whether the test can hold on an array itself.
WhereClause matches(Ctx& ctx, const Target& t, bool whole, const ValueTest& test) {
    if (t.path == nullptr) return test(t.value);
    return on_some_branch(ctx, *t.path, [&](const Branch& b) {
        std::vector<WhereClause> parts;
        if (b.kind != Kind::Array || whole) parts.push_back(test(b.value));
        if (b.kind != Kind::Object) {
            Source s = elements(ctx, b.value);
            WhereClause inner = test(s.element);
            if (!is_false(inner)) parts.push_back(exists({s.from}, std::move(inner)));
        }
        return any_of(std::move(parts));
    });
}

// `test` on the value itself (each value reached, for a path).
WhereClause holds(Ctx& ctx, const Target& t, const ValueTest& test) {
    if (t.path == nullptr) return test(t.value);
    return on_some_branch(ctx, *t.path, [&](const Branch& b) { return test(b.value); });
}

// One JSON value as an operand of the scalar comparisons.
Operand leaf(const Ctx& ctx, const std::string& value, const std::string& label) {
    Operand o;
    o.expr = label;
    o.json_column = value;
    o.path = json_path_literal(ctx.dialect, {});
    return o;
}

// The value equals `v` (not null): within its JSON type, or as a whole
// array or object.
WhereClause equals(Ctx& ctx, const std::string& value, const Json& v, const std::string& label) {
    if (!is_composite(v)) return op::compare(ctx, leaf(ctx, value, label), "=", v);
    WhereClause out;
    const std::string p = ctx.bind(json_text(v), out.params);
    out.sql = json_value_eq(ctx.dialect, value, p, false);
    return out;
}

WhereClause null_test(Ctx& ctx, const Target& t) {
    // A whole column: SQL NULL (missing or a stored null) or, for an array,
    // a null element.
    if (t.path != nullptr && t.path->segments.empty() && t.path->kind != Kind::Unknown) {
        const std::string& c = t.path->root;
        if (t.path->kind == Kind::Object) return text(c + " IS NULL", true);
        if (!ctx.dialect.array_holds_null.empty())
            return text("(" + c + " IS NULL OR " + fill(ctx.dialect.array_holds_null, {{"c", c}}) + ")", true);
    }
    return matches(ctx, t, true, [&](const std::string& x) { return op::null_or_missing(ctx, leaf(ctx, x, t.label)); });
}

WhereClause eq(Ctx& ctx, const Target& t, const Json& v) {
    if (v.is_null()) return null_test(ctx, t);
    const Dialect& d = ctx.dialect;
    // A whole array column holding a scalar: the backend's own membership
    // test, where it has one that searches no nested array.
    if (t.path != nullptr && t.path->kind == Kind::Array && t.path->segments.empty() && !is_composite(v) &&
        !d.array_contains.empty()) {
        Json bound;
        switch (d.membership_bind) {
            case MembershipBind::ArrayText: bound = "[" + json_text(v) + "]"; break;
            case MembershipBind::JsonText: bound = json_text(v); break;
            case MembershipBind::Value: bound = v; break;
        }
        WhereClause out;
        const std::string p = ctx.bind(std::move(bound), out.params);
        out.sql = fill(d.array_contains, {{"c", t.path->root}, {"p", p}});
        return out;
    }
    return matches(ctx, t, is_composite(v), [&](const std::string& x) { return equals(ctx, x, v, t.label); });
}

[[noreturn]] void refuse_ordered_composite(const Target& t, std::string_view op) {
    throw CoreError("JSON 路径 " + t.label + " 的 " + std::string(op) +
                    " 取值是数组或对象：数组与对象的大小顺序无法按文档数据库的语义翻译（拒绝静默返回错误的结果）");
}

// "$gt" and "$lt" null match nothing; "$gte" and "$lte" null are "$eq" null.
WhereClause order(Ctx& ctx, const Target& t, std::string_view op, std::string_view sql_op, const Json& v, bool or_equal) {
    if (v.is_null()) return or_equal ? null_test(ctx, t) : constant(false);
    if (is_composite(v)) refuse_ordered_composite(t, op);
    return matches(ctx, t, false, [&](const std::string& x) { return op::compare(ctx, leaf(ctx, x, t.label), sql_op, v); });
}

WhereClause in_list(Ctx& ctx, const Target& t, const Json& list) {
    if (!list.is_array()) throw CoreError("$in/$nin 需要数组（字段 " + t.label + "），拒绝静默丢弃该条件");
    bool has_null = false;
    JsonArray scalars;
    std::vector<const Json*> composites;
    for (const Json& v : list.get_ref<const JsonArray&>()) {
        if (v.is_null()) has_null = true;
        else if (is_composite(v)) composites.push_back(&v);
        else scalars.push_back(v);
    }
    std::vector<WhereClause> parts;
    if (!scalars.empty() || !composites.empty()) {
        const Json scalar_list(std::move(scalars));
        parts.push_back(matches(ctx, t, !composites.empty(), [&](const std::string& x) {
            std::vector<WhereClause> any;
            if (!scalar_list.empty()) any.push_back(op::in_list(ctx, leaf(ctx, x, t.label), scalar_list));
            for (const Json* c : composites) any.push_back(equals(ctx, x, *c, t.label));
            return any_of(std::move(any));
        }));
    }
    if (has_null) parts.push_back(null_test(ctx, t));
    return any_of(std::move(parts));
}

std::int64_t size_of(const Target& t, const Json& n) {
    if (n.is_number_integer() && !(n.is_number_unsigned() && n.get<std::uint64_t>() > INT64_MAX) &&
        n.get<std::int64_t>() >= 0)
        return n.get<std::int64_t>();
    if (n.is_number_float()) {
        const double d = n.get<double>();
        if (d >= 0 && d < 9.0e18 && std::floor(d) == d) return static_cast<std::int64_t>(d);
    }
    throw CoreError("$size 需要非负整数（字段 " + t.label + "），拒绝静默丢弃该条件");
}

WhereClause size(Ctx& ctx, const Target& t, const Json& n) {
    const std::int64_t count = size_of(t, n);
    return holds(ctx, t, [&](const std::string& x) {
        WhereClause out;
        const std::string p = ctx.bind(Json(count), out.params);
        out.sql = "(" + is_array(ctx, x) + " AND " + fill(ctx.dialect.json_array_length, {{"v", x}}) + " = " + p + ")";
        return out;
    });
}

WhereClause clause_of(Ctx& ctx, const Target& t, const Json& cond);
WhereClause document_clause(Ctx& ctx, const std::string& doc, const Json& filter);

// Operators only (the element compared as it is) or field names only (the
// element a document); an object mixing both means neither.
bool operators_only(const Json& sub, const std::string& label) {
    bool ops = false, fields = false;
    for (const auto& [k, _] : sub.get_ref<const JsonObject&>()) {
        if (k.starts_with('$') && !is_group(k)) ops = true;
        else fields = true;
    }
    if (ops && fields)
        throw CoreError("$elemMatch 的条件混用了操作符与字段名（字段 " + label + "；语义歧义，拒绝翻译）");
    return ops;
}

WhereClause elem_match(Ctx& ctx, const Target& t, const Json& sub) {
    if (!sub.is_object()) throw CoreError("$elemMatch 需要对象（字段 " + t.label + "），拒绝静默丢弃该条件");
    const bool on_values = operators_only(sub, t.label);
    return holds(ctx, t, [&](const std::string& x) {
        Source s = elements(ctx, x);
        WhereClause inner;
        if (on_values) {
            Target element{nullptr, s.element, t.label, t.name, ""};
            inner = clause_of(ctx, element, sub);
        } else {
            inner = and_group({text(is_object(ctx, s.element)), document_clause(ctx, s.element, sub)}, "AND");
        }
        if (inner.empty()) inner = constant(true);
        if (is_false(inner)) return constant(false);
        return exists({s.from}, std::move(inner));
    });
}

// "$all": every item as "$eq" would match it, or an "$elemMatch" item.
WhereClause all_of(Ctx& ctx, const Target& t, const Json& items) {
    if (!items.is_array()) throw CoreError("$all 需要数组（字段 " + t.label + "），拒绝静默丢弃该条件");
    if (items.empty()) return constant(false);
    std::vector<WhereClause> parts;
    for (const Json& item : items.get_ref<const JsonArray&>()) {
        const Json* sub = item.is_object() && item.size() == 1 ? json::member(item, "$elemMatch") : nullptr;
        if (sub != nullptr) {
            parts.push_back(elem_match(ctx, t, *sub));
            continue;
        }
        if (item.is_object())
            for (const auto& [k, _] : item.get_ref<const JsonObject&>())
                if (k.starts_with('$'))
                    throw CoreError("$all 的元素只能是取值或 $elemMatch，收到操作符 " + k + "（字段 " + t.label +
                                    "），拒绝静默丢弃该条件");
        parts.push_back(eq(ctx, t, item));
    }
    return and_group(std::move(parts), "AND");
}

WhereClause exists_test(Ctx& ctx, const Target& t, bool want) {
    WhereClause p;
    if (!t.present.empty()) p = text(t.present, true);
    else if (t.path == nullptr) p = constant(true);  // an element is always there
    else p = holds(ctx, t, [](const std::string& x) { return text(x + " IS NOT NULL"); });
    return want ? std::move(p) : negated(std::move(p));
}

bool has_operator(const Json& cond) {
    if (!cond.is_object()) return false;
    for (const auto& [k, _] : cond.get_ref<const JsonObject&>())
        if (k.starts_with('$')) return true;
    return false;
}

WhereClause clause_of(Ctx& ctx, const Target& t, const Json& cond) {
    if (!has_operator(cond)) return eq(ctx, t, cond);  // a value, arrays and objects included
    const auto& ops = cond.get_ref<const JsonObject&>();
    for (const auto& [op, _] : ops)
        if (!op.starts_with('$'))
            throw CoreError("JSON 字段 " + quoted(t.name) + " 的条件混用了操作符与普通键（语义歧义，拒绝翻译）");
    std::vector<WhereClause> parts;
    for (const auto& [op, arg] : ops) {
        if (op == "$eq") parts.push_back(eq(ctx, t, arg));
        else if (op == "$ne") parts.push_back(negated(eq(ctx, t, arg)));
        else if (op == "$gt") parts.push_back(order(ctx, t, op, ">", arg, false));
        else if (op == "$gte") parts.push_back(order(ctx, t, op, ">=", arg, true));
        else if (op == "$lt") parts.push_back(order(ctx, t, op, "<", arg, false));
        else if (op == "$lte") parts.push_back(order(ctx, t, op, "<=", arg, true));
        else if (op == "$in") parts.push_back(in_list(ctx, t, arg));
        else if (op == "$nin") parts.push_back(negated(in_list(ctx, t, arg)));
        else if (op == "$all") parts.push_back(all_of(ctx, t, arg));
        else if (op == "$size") parts.push_back(size(ctx, t, arg));
        else if (op == "$elemMatch") parts.push_back(elem_match(ctx, t, arg));
        else if (op == "$exists") parts.push_back(exists_test(ctx, t, types::is_truthy(arg)));
        else if (op == "$not") {
            WhereClause inner = clause_of(ctx, t, arg);
            if (!inner.empty()) parts.push_back(negated(std::move(inner)));
        } else if (op == "$regex") {
            const Json* options = json::member(cond, "$options");
            parts.push_back(matches(ctx, t, false, [&](const std::string& x) {
                return op::regex(ctx, leaf(ctx, x, t.label), arg, options);
            }));
        } else if (op == "$options") {
            if (json::member(cond, "$regex") == nullptr)
                ctx.warn("$options 出现在没有 $regex 的条件中（字段 " + t.label + "），该修饰符无法生效");
        } else {
            throw CoreError("不支持的过滤条件操作符: " + op + "（字段 " + t.label + "；SQL 侧无法安全翻译，拒绝静默丢弃）");
        }
    }
    return and_group(std::move(parts), "AND");
}

std::vector<std::string> split_path(std::string_view key) {
    std::vector<std::string> out;
    while (true) {
        const std::size_t dot = key.find('.');
        out.emplace_back(key.substr(0, dot));
        if (dot == std::string_view::npos) return out;
        key = key.substr(dot + 1);
    }
}

// Refuses a numeric segment that may follow an array: from `first` on.
void refuse_index_segments(std::string_view key, const std::vector<std::string>& segments, std::size_t first) {
    for (std::size_t i = first; i < segments.size(); ++i)
        if (is_digits(segments[i]))
            throw CoreError("JSON 路径 " + quoted(key) + " 含数字段 \"" + segments[i] +
                            "\"：其前的值可能是数组，数组下标路径无法按文档数据库的语义翻译（拒绝静默返回错误的结果）");
}

// A filter on one JSON document (an element inside "$elemMatch"): its keys
// are paths inside the document.
WhereClause document_clause(Ctx& ctx, const std::string& doc, const Json& filter) {
    std::vector<WhereClause> parts;
    for (const auto& [key, value] : filter.get_ref<const JsonObject&>()) {
        if (is_group(key)) {
            if (!value.is_array()) throw CoreError(key + " 需要数组");
            if (key == "$nor" && value.empty()) throw CoreError("$nor 需要非空数组");
            std::vector<WhereClause> members;
            for (const Json& item : value.get_ref<const JsonArray&>()) {
                if (!item.is_object()) throw CoreError(key + " 的元素必须是对象");
                members.push_back(document_clause(ctx, doc, item));
            }
            WhereClause combined = and_group(std::move(members), key == "$and" ? "AND" : "OR");
            if (key == "$nor") combined = combined.empty() ? constant(false) : negated(std::move(combined));
            parts.push_back(std::move(combined));
            continue;
        }
        Path path{doc, Kind::Object, split_path(key)};
        refuse_index_segments(key, path.segments, 1);
        parts.push_back(clause_of(ctx, Target{&path, "", key, key, ""}, value));
    }
    return and_group(std::move(parts), "AND");
}

}  // namespace

WhereClause field_clause(Ctx& ctx, const ColumnRef& ref, std::string_view key, const Json& cond) {
    Path path{ctx.ident_of(ref.name), ref.is_array ? Kind::Array : Kind::Object, ref.segments};
    Target target{&path, "", "", std::string(key), ""};
    if (ref.kind == ColumnRef::Kind::JsonWhole) {
        target.label = path.root;
        target.present = ctx.alias.empty() || !ctx.marker ? path.root + " IS NOT NULL"
                                                          : present_marker::test(ctx.dialect, ctx.alias, ref.name);
        if (!ref.is_array) {
            const Json* compared = has_operator(cond) ? json::member(cond, "$eq") : &cond;
            if (compared == nullptr) compared = json::member(cond, "$ne");
            if (compared != nullptr && compared->is_object())
                ctx.warn("对象字段 \"" + ref.name + "\" 的整值等值（U2）存在跨后端语义差异：" +
                         std::string(ctx.dialect.backend.name()) +
                         " 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite 保留键序 —— 可能命中更多行；"
                         "不建议用于业务查询，建议改用对象点号路径（U3）");
        }
    } else {
        target.label = fill(ctx.dialect.json_scalar, {{"c", path.root}, {"path", json_path_literal(ctx.dialect, path.segments)}});
        if (ref.is_array) {
            for (const std::string& s : path.segments)
                if (is_digits(s))
                    throw CoreError("数组字段索引路径 " + quoted(key) +
                                    " 不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）");
        }
        // Below the object's own members any value may be an array.
        refuse_index_segments(key, path.segments, 1);
    }
    return clause_of(ctx, target, cond);
}

std::string array_holds_column(const Dialect& d, const std::string& array, const std::string& column, ScalarType type,
                               const std::string& alias) {
    const std::string element = fill(d.json_element, {{"e", alias}});
    std::string_view typed = d.json_string_at;
    if (type == ScalarType::Number) typed = d.json_number_at;
    else if (type == ScalarType::Bool) typed = d.json_bool_at;
    return "EXISTS (SELECT 1 FROM " + fill(d.json_elements, {{"v", array}, {"e", alias}}) + " WHERE " +
           fill(typed, {{"c", element}, {"path", json_path_literal(d, {})}}) + " = " + column + ")";
}

}  // namespace kelvara::dialect::filter::json_field
