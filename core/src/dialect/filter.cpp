// Filter translation: logical groups and the operators of plain columns.
//
// Every operator is built from three questions about the field: does it
// hold null or is it missing, is it present, and does its value compare
// so with a bound value. A field the model does not declare has no column:
// it is missing everywhere. A plain column of a declared type holds values
// of that JSON type only, so a value of another type compares false without
// reaching the database (whose implicit casts would match "5" with 5, or
// fail). A value inside a JSON column is compared as the bound value's own
// type (json_number_at and its siblings in the dialect), for the same
// reason; fields kept in JSON columns are translated in filter_json.cpp,
// which uses the comparisons here on each value it reaches.
#include "dialect/filter.hpp"

#include "dialect/present.hpp"

#include "dialect/regex_pattern.hpp"
#include "error/core_error.hpp"
#include "types/truthy.hpp"

#include <algorithm>

namespace kelvara::dialect {

namespace {

// Conditions known at translation time, in a form every backend takes in a
// WHERE clause (PostgreSQL refuses a bare 0 or 1 there).
constexpr std::string_view kFalse = "1 = 0";
constexpr std::string_view kTrue = "1 = 1";

std::string kind_name(const Json& v) {
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_array()) return "array";
    return "object";
}

bool starts_with_dollar(std::string_view s) { return !s.empty() && s.front() == '$'; }

WhereClause text(std::string sql, bool total = false) { return WhereClause{std::move(sql), {}, total}; }

WhereClause constant(bool value) { return text(std::string(value ? kTrue : kFalse), true); }

// The bucket a bound value compares in.
enum class Typed : unsigned char { Number, String, Bool, Other };

Typed typed_of(const Json& v) {
    if (v.is_number()) return Typed::Number;
    if (v.is_string()) return Typed::String;
    if (v.is_boolean()) return Typed::Bool;
    return Typed::Other;
}

// Whether a plain column of type `s` can hold a value of bucket `t`.
bool holds(ScalarType s, Typed t) {
    switch (s) {
        case ScalarType::Any: return t != Typed::Other;
        case ScalarType::String: return t == Typed::String;
        case ScalarType::Number: return t == Typed::Number;
        case ScalarType::Bool: return t == Typed::Bool;
    }
    internal_error("unknown scalar type");
}

// The expression a value of bucket `t` is compared with.
std::string typed_expr(const Ctx& ctx, const Operand& target, Typed t) {
    if (!target.in_json()) return target.expr;
    const Dialect& d = ctx.dialect;
    std::string_view tmpl;
    switch (t) {
        case Typed::Number: tmpl = d.json_number_at; break;
        case Typed::String: tmpl = d.json_string_at; break;
        case Typed::Bool: tmpl = d.json_bool_at; break;
        case Typed::Other: return target.expr;
    }
    return fill(tmpl, {{"c", target.json_column}, {"path", target.path}});
}

std::string path_form(const Operand& target, std::string_view tmpl) {
    return fill(tmpl, {{"c", target.json_column}, {"path", target.path}});
}

// An array or object compared inside a JSON column: the document database
// compares whole values and array elements, which a scalar extraction
// cannot follow.
[[noreturn]] void refuse_composite(const Operand& target) {
    throw CoreError("JSON 路径 " + target.expr +
                    " 的条件取值是数组或对象：JSON 列内的整值比较无法按文档数据库的语义翻译（拒绝静默返回错误的结果）");
}

}  // namespace

ColumnLookup col_fn(const schema::Schema& schema) {
    return [&schema](std::string_view name) -> std::optional<ColumnRef> { return field_column_ref(schema, name); };
}

std::string Ctx::ident_of(std::string_view name) const {
    if (alias.empty()) return std::string(name);
    return alias + "." + quote_ident(dialect, name);
}

std::string Ctx::bind(Json value, JsonArray& params) {
    const bool is_float = value.is_number_float();
    params.push_back(std::move(value));
    ++counter;
    if (!dialect.numbered_placeholders) return "?";
    std::string p = "$" + std::to_string(counter);
    if (is_float && dialect.cast_float_params) return "CAST(" + p + " AS double precision)";
    return p;
}

void Ctx::warn(std::string message) {
    if (warnings == nullptr) throw CoreError(std::move(message));
    warnings->push_back(std::move(message));
}

WhereClause and_group(std::vector<WhereClause> clauses, std::string_view joiner) {
    WhereClause acc;
    bool first = true;
    for (auto& c : clauses) {
        if (c.empty()) continue;
        if (first) {
            acc = std::move(c);
            first = false;
            continue;
        }
        acc.sql = "(" + acc.sql + " " + std::string(joiner) + " " + c.sql + ")";
        acc.total = acc.total && c.total;
        for (auto& p : c.params) acc.params.push_back(std::move(p));
    }
    return acc;
}

WhereClause negated(WhereClause clause) {
    if (clause.sql == kTrue || clause.sql == kFalse) return constant(clause.sql == kFalse);
    clause.sql = clause.total ? "NOT (" + clause.sql + ")" : "NOT COALESCE(" + clause.sql + ", FALSE)";
    clause.total = true;
    return clause;
}

std::string json_text(const Json& value) {
    try {
        return json::compact(value);
    } catch (const std::exception& e) {
        throw CoreError(std::string("JSON 值序列化失败：") + e.what());
    }
}

namespace filter::op {

// The field holds null or is missing: what a null value matches.
WhereClause null_or_missing(const Ctx& ctx, const Operand& target) {
    if (target.absent) return constant(true);
    if (target.in_json()) return text(path_form(target, ctx.dialect.json_null_or_missing_at), true);
    return text(target.expr + " IS NULL", true);
}

// "{field} {op} {value}" for a value that is not null: false without asking
// the database when the field cannot hold a value of that type.
WhereClause compare(Ctx& ctx, const Operand& target, std::string_view op, const Json& value) {
    const Typed t = typed_of(value);
    if (t == Typed::Other && target.in_json() && !target.absent) refuse_composite(target);
    if (target.absent || (!target.in_json() && !holds(target.scalar, t))) return constant(false);
    WhereClause out;
    const std::string lhs = typed_expr(ctx, target, t);
    const std::string p = ctx.bind(value, out.params);
    out.sql = lhs + " " + std::string(op) + " " + p;
    return out;
}

namespace {

// A plain column's field is present, a stored null included: the marker
// lists it. Without an alias, or in a table that has no marker, a non-null
// value stands for presence.
WhereClause present(const Ctx& ctx, const Operand& target) {
    if (target.absent) return constant(false);
    if (ctx.alias.empty() || !ctx.marker) return text(target.expr + " IS NOT NULL", true);
    return text(present_marker::test(ctx.dialect, ctx.alias, target.present_name), true);
}

WhereClause eq(Ctx& ctx, const Operand& target, const Json& value) {
    if (value.is_null()) return null_or_missing(ctx, target);
    return compare(ctx, target, "=", value);
}

// "$gt" and "$lt" null match nothing; "$gte" and "$lte" null are "$eq" null.
WhereClause order(Ctx& ctx, const Operand& target, std::string_view op, const Json& value, bool or_equal) {
    if (value.is_null()) return or_equal ? null_or_missing(ctx, target) : constant(false);
    return compare(ctx, target, op, value);
}

}  // namespace

// "$in": any element's equality. The elements a field can hold go in one
// IN list per JSON type; a null element matches a null or missing field.
WhereClause in_list(Ctx& ctx, const Operand& target, const Json& value) {
    if (!value.is_array())
        throw CoreError("$in/$nin 需要数组（字段 " + target.expr + "），拒绝静默丢弃该条件");
    const auto& items = value.get_ref<const JsonArray&>();
    bool has_null = false;
    std::vector<Typed> order;  // the buckets, as they first appear
    for (const Json& v : items) {
        if (v.is_null()) {
            has_null = true;
            continue;
        }
        const Typed t = typed_of(v);
        if (t == Typed::Other) {
            if (target.in_json() && !target.absent) refuse_composite(target);
            continue;
        }
        if (target.absent || (!target.in_json() && !holds(target.scalar, t))) continue;
        // A column of unknown type compares every scalar in one list, as the database does.
        const Typed bucket = target.in_json() ? t : Typed::Other;
        if (std::find(order.begin(), order.end(), bucket) == order.end()) order.push_back(bucket);
    }
    std::vector<WhereClause> alternatives;
    for (Typed bucket : order) {
        WhereClause list;
        std::string sql = typed_expr(ctx, target, bucket) + " IN (";
        bool first = true;
        for (const Json& v : items) {
            if (v.is_null() || typed_of(v) == Typed::Other) continue;
            if (target.in_json() ? typed_of(v) != bucket : !holds(target.scalar, typed_of(v))) continue;
            if (!first) sql += ", ";
            first = false;
            sql += ctx.bind(v, list.params);
        }
        list.sql = sql + ")";
        alternatives.push_back(std::move(list));
    }
    if (has_null) alternatives.push_back(null_or_missing(ctx, target));
    if (alternatives.empty()) return constant(false);
    return and_group(std::move(alternatives), "OR");
}

WhereClause regex(Ctx& ctx, const Operand& target, const Json& pattern, const Json* options) {
    if (!pattern.is_string())
        throw CoreError("$regex 需要字符串模式（字段 " + target.expr + "），拒绝静默丢弃该条件");
    const std::string_view flags = options != nullptr && options->is_string() ? options->str() : std::string_view();
    std::string written = backend_regex(ctx.dialect, pattern.str(), flags, target.expr);
    // Only strings match a pattern, as in the document database.
    if (target.absent || (!target.in_json() && !holds(target.scalar, Typed::String))) return constant(false);
    WhereClause out;
    const std::string lhs = typed_expr(ctx, target, Typed::String);
    const std::string p = ctx.bind(std::move(written), out.params);
    out.sql = fill(ctx.dialect.regex, {{"c", lhs}, {"p", p}});
    return out;
}

WhereClause cond_clause(const Json& value, const Operand& target, Ctx& ctx) {
    if (!value.is_object()) return eq(ctx, target, value);
    const auto& ops = value.get_ref<const JsonObject&>();
    std::vector<WhereClause> parts;
    for (const auto& [op, arg] : ops) {
        if (op == "$eq") parts.push_back(eq(ctx, target, arg));
        else if (op == "$ne") parts.push_back(negated(eq(ctx, target, arg)));
        else if (op == "$gt") parts.push_back(order(ctx, target, ">", arg, false));
        else if (op == "$gte") parts.push_back(order(ctx, target, ">=", arg, true));
        else if (op == "$lt") parts.push_back(order(ctx, target, "<", arg, false));
        else if (op == "$lte") parts.push_back(order(ctx, target, "<=", arg, true));
        else if (op == "$in") parts.push_back(in_list(ctx, target, arg));
        else if (op == "$nin") parts.push_back(negated(in_list(ctx, target, arg)));
        else if (op == "$not") {
            WhereClause inner = cond_clause(arg, target, ctx);
            if (!inner.empty()) parts.push_back(negated(std::move(inner)));
        } else if (op == "$exists") {
            WhereClause p = present(ctx, target);
            parts.push_back(types::is_truthy(arg) ? std::move(p) : negated(std::move(p)));
        } else if (op == "$regex") parts.push_back(regex(ctx, target, arg, json::member(value, "$options")));
        else if (op == "$options") {
            if (json::member(value, "$regex") == nullptr)
                ctx.warn("$options 出现在没有 $regex 的条件中（字段 " + target.expr + "），该修饰符无法生效");
        } else
            throw CoreError("不支持的过滤条件操作符: " + op + "（字段 " + target.expr + "；SQL 侧无法安全翻译，拒绝静默丢弃）");
    }
    return and_group(std::move(parts), "AND");
}

}  // namespace filter::op

WhereClause Ctx::root(const Json& filter) {
    if (filter.is_null()) return {};
    if (!filter.is_object())
        throw CoreError("filter 必须是对象或 null，收到 " + kind_name(filter) + "（拒绝静默按「无过滤」处理）");
    const auto& obj = filter.get_ref<const JsonObject&>();
    if (obj.empty()) return {};
    std::vector<WhereClause> parts;
    for (std::string_view group : {"$and", "$or", "$nor"}) {
        const Json* members = json::member(filter, group);
        if (members == nullptr) continue;
        if (!members->is_array()) throw CoreError(std::string(group) + " 需要数组");
        const auto& items = members->get_ref<const JsonArray&>();
        if (group == "$nor" && items.empty()) throw CoreError("$nor 需要非空数组");
        std::vector<WhereClause> inner;
        inner.reserve(items.size());
        for (const Json& item : items) inner.push_back(root(item));
        WhereClause combined = and_group(std::move(inner), group == "$and" ? "AND" : "OR");
        // An empty member matches every document, so "$nor" over it matches none.
        if (group == "$nor") combined = combined.empty() ? constant(false) : negated(std::move(combined));
        parts.push_back(std::move(combined));
    }
    for (const auto& [key, value] : obj) {
        if (key == "$and" || key == "$or" || key == "$nor") continue;
        if (starts_with_dollar(key))
            throw CoreError("不支持的过滤条件操作符: " + key + "（SQL 侧无法安全翻译，拒绝静默丢弃）");
        if (resolver != nullptr) {
            if (auto clause = resolver->resolve(key, value, counter, warnings)) {
                parts.push_back(std::move(*clause));
                continue;
            }
        }
        std::optional<ColumnRef> ref = columns(key);
        if (!ref)
            throw CoreError("SQL 后端无法翻译字段 \"" + key +
                            "\" 的过滤条件（复杂 JSON 或未声明字段）：拒绝静默丢弃后返回全表");
        switch (ref->kind) {
            case ColumnRef::Kind::Plain: {
                Operand target{ident_of(ref->name), key, {}, {}, ref->scalar, !ref->declared};
                parts.push_back(filter::op::cond_clause(value, target, *this));
                break;
            }
            case ColumnRef::Kind::JsonPath:
            case ColumnRef::Kind::JsonWhole: parts.push_back(filter::json_field::field_clause(*this, *ref, key, value)); break;
        }
    }
    return and_group(std::move(parts), "AND");
}

}  // namespace kelvara::dialect
