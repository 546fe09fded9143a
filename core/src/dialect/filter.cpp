// Filter translation: logical groups, per-field operators, JSON columns.
//
// Conditions on a path inside a JSON column compare the value of the bound
// value's own type (json_number_at and its siblings in the dialect), so a
// numeric condition matches numbers only, as in the document database, and
// runs on PostgreSQL, where comparing extracted text with a number fails.
// The present test of such a path names the top-level field, which is what
// the marker lists, and asks the JSON column whether the path exists.
#include "dialect/filter.hpp"

#include "error/core_error.hpp"

namespace kelvara::dialect {

namespace {

std::string kind_name(const Json& v) {
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_array()) return "array";
    return "object";
}

bool starts_with_dollar(std::string_view s) { return !s.empty() && s.front() == '$'; }

WhereClause text(std::string sql) { return WhereClause{std::move(sql), {}}; }

WhereClause wrap(std::string_view prefix, WhereClause inner, std::string_view suffix) {
    inner.sql = std::string(prefix) + inner.sql + std::string(suffix);
    return inner;
}

// The bucket a bound value compares in, inside a JSON column.
enum class Typed : unsigned char { Number, String, Bool, Other };

Typed typed_of(const Json& v) {
    if (v.is_number()) return Typed::Number;
    if (v.is_string()) return Typed::String;
    if (v.is_boolean()) return Typed::Bool;
    return Typed::Other;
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

// The present test of the field: the marker lists it and, inside a JSON
// column, the path exists.
std::string present_of(const Ctx& ctx, const Operand& target) {
    std::string out = present_test(ctx.dialect, ctx.alias, target.present_name);
    if (target.in_json()) out = "(" + out + " AND " + path_form(target, ctx.dialect.json_path_exists) + ")";
    return out;
}

// A comparison that the document database would answer true or false,
// never "unknown": a missing or differently typed value does not equal.
std::string not_true(std::string_view condition) { return "NOT COALESCE(" + std::string(condition) + ", FALSE)"; }

WhereClause param_expr_clause(Ctx& ctx, const Operand& target, std::string_view op, const Json& value) {
    WhereClause out;
    const std::string lhs = typed_expr(ctx, target, typed_of(value));
    const std::string p = ctx.bind(value, out.params);
    out.sql = lhs + " " + std::string(op) + " " + p;
    return out;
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
        for (auto& p : c.params) acc.params.push_back(std::move(p));
    }
    return acc;
}

std::string json_text(const Json& value) {
    try {
        return json::compact(value);
    } catch (const std::exception& e) {
        throw CoreError(std::string("JSON 值序列化失败：") + e.what());
    }
}

namespace filter::op {

namespace {

WhereClause binop(Ctx& ctx, const Operand& target, std::string_view op, const Json& value) {
    return param_expr_clause(ctx, target, op, value);
}

WhereClause null_eq_ne(Ctx& ctx, const Operand& target, bool negate) {
    if (target.in_json()) {
        // Stored JSON null, told apart from a missing key.
        const std::string is_null = path_form(target, ctx.dialect.json_null_at);
        if (negate) return text("(" + path_form(target, ctx.dialect.json_path_exists) + " AND NOT " + is_null + ")");
        if (ctx.alias.empty()) return text(is_null);
        return text("(" + present_test(ctx.dialect, ctx.alias, target.present_name) + " AND " + is_null + ")");
    }
    if (negate) return text(target.expr + " IS NOT NULL");
    const std::string present = ctx.alias.empty() ? std::string("TRUE") : present_of(ctx, target);
    return text("(" + target.expr + " IS NULL AND " + present + ")");
}

WhereClause eq_ne(Ctx& ctx, const Operand& target, const Json& value, bool negate) {
    if (value.is_null()) return null_eq_ne(ctx, target, negate);
    if (negate && target.in_json()) {
        WhereClause eq = param_expr_clause(ctx, target, "=", value);
        eq.sql = not_true(eq.sql);
        return eq;
    }
    return binop(ctx, target, negate ? "<>" : "=", value);
}

WhereClause in_list(Ctx& ctx, const Operand& target, const Json& value, bool negate) {
    if (!value.is_array())
        throw CoreError("$in/$nin 需要数组（字段 " + target.expr + "），拒绝静默丢弃该条件");
    const auto& items = value.get_ref<const JsonArray&>();
    if (items.empty()) return text(negate ? "1" : "0");
    WhereClause out;
    bool mixed = false;
    if (target.in_json())
        for (const Json& v : items)
            if (typed_of(v) != typed_of(items.front())) mixed = true;
    if (mixed) {
        // Each element compares in its own type.
        std::string sql = "(";
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) sql += " OR ";
            sql += typed_expr(ctx, target, typed_of(items[i])) + " = " + ctx.bind(items[i], out.params);
        }
        sql += ")";
        out.sql = negate ? not_true(sql) : sql;
        return out;
    }
    std::string sql = typed_expr(ctx, target, typed_of(items.front()));
    sql += (negate && !target.in_json()) ? " NOT IN (" : " IN (";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) sql += ", ";
        sql += ctx.bind(items[i], out.params);
    }
    sql += ")";
    out.sql = (negate && target.in_json()) ? not_true(sql) : sql;
    return out;
}

WhereClause exists(Ctx& ctx, const Operand& target, bool want) {
    if (ctx.alias.empty()) {
        if (target.in_json()) {
            const std::string e = path_form(target, ctx.dialect.json_path_exists);
            return text(want ? e : not_true(e));
        }
        return text(target.expr + (want ? " IS NOT NULL" : " IS NULL"));
    }
    const std::string present = present_of(ctx, target);
    return text(want ? present : "NOT (" + present + ")");
}

WhereClause regex(Ctx& ctx, const Operand& target, const Json& pattern, const Json* options) {
    if (!pattern.is_string())
        throw CoreError("$regex 需要字符串模式（字段 " + target.expr + "），拒绝静默丢弃该条件");
    bool ci = false;
    std::string unsupported;
    if (options != nullptr && options->is_string())
        for (char ch : options->str()) {
            if (ch == 'i' && !ctx.dialect.regex_ci.empty()) ci = true;
            else unsupported += ch;
        }
    if (!unsupported.empty())
        ctx.warn("$regex 的 $options 含后端 " + std::string(ctx.dialect.backend.name()) + " 无法表达的 flags（" +
                 unsupported + "），相应语义无法生效（字段 " + target.expr + "）");
    WhereClause out;
    // Only strings match a pattern, as in the document database.
    const std::string lhs = typed_expr(ctx, target, Typed::String);
    const std::string p = ctx.bind(pattern, out.params);
    out.sql = fill(ci ? ctx.dialect.regex_ci : ctx.dialect.regex, {{"c", lhs}, {"p", p}});
    return out;
}

}  // namespace

WhereClause cond_clause(const Json& value, const Operand& target, Ctx& ctx) {
    if (!value.is_object()) return eq_ne(ctx, target, value, false);
    const auto& ops = value.get_ref<const JsonObject&>();
    std::vector<WhereClause> parts;
    for (const auto& [op, arg] : ops) {
        if (op == "$eq") parts.push_back(eq_ne(ctx, target, arg, false));
        else if (op == "$ne") parts.push_back(eq_ne(ctx, target, arg, true));
        else if (op == "$gt") parts.push_back(binop(ctx, target, ">", arg));
        else if (op == "$gte") parts.push_back(binop(ctx, target, ">=", arg));
        else if (op == "$lt") parts.push_back(binop(ctx, target, "<", arg));
        else if (op == "$lte") parts.push_back(binop(ctx, target, "<=", arg));
        else if (op == "$in") parts.push_back(in_list(ctx, target, arg, false));
        else if (op == "$nin") parts.push_back(in_list(ctx, target, arg, true));
        else if (op == "$not") {
            WhereClause inner = cond_clause(arg, target, ctx);
            if (!inner.empty()) parts.push_back(wrap("NOT ", std::move(inner), ""));
        } else if (op == "$exists") parts.push_back(exists(ctx, target, !arg.is_boolean() || arg.get<bool>()));
        else if (op == "$regex") parts.push_back(regex(ctx, target, arg, json::member(value, "$options")));
        else if (op == "$options") {
            if (json::member(value, "$regex") == nullptr)
                ctx.warn("$options 出现在没有 $regex 的条件中（字段 " + target.expr + "），该修饰符无法生效");
        } else
            throw CoreError("不支持的过滤条件操作符: " + op + "（字段 " + target.expr + "；SQL 侧无法安全翻译，拒绝静默丢弃）");
    }
    return and_group(std::move(parts), "AND");
}

}  // namespace filter::op

namespace {

WhereClause json_column_clause(Ctx& ctx, const ColumnRef& ref, const Json& v) {
    const std::string& n = ref.name;
    const std::string c = ctx.ident_of(n);
    const Json* compared = nullptr;
    bool negated = false;
    std::optional<bool> exists_test;
    bool all_ops = v.is_object() && !v.empty();
    bool any_op = false;
    if (v.is_object())
        for (const auto& [k, _] : v.get_ref<const JsonObject&>()) {
            if (starts_with_dollar(k)) any_op = true;
            else all_ops = false;
        }
    if (all_ops) {
        for (const auto& [op, arg] : v.get_ref<const JsonObject&>()) {
            if (op == "$eq") {
                compared = &arg;
                negated = false;
            } else if (op == "$ne") {
                compared = &arg;
                negated = true;
            } else if (op == "$exists") {
                exists_test = !arg.is_boolean() || arg.get<bool>();
            } else {
                throw CoreError("JSON 字段 \"" + n + "\" 不支持条件操作符 " + op + "（U1/U2：仅 $eq/$ne/$exists；拒绝静默丢弃）");
            }
        }
    } else if (any_op) {
        throw CoreError("JSON 字段 \"" + n + "\" 的条件混用了操作符与普通键（语义歧义，拒绝翻译）");
    } else {
        compared = &v;
    }
    std::vector<WhereClause> parts;
    if (compared != nullptr) {
        const Json& value = *compared;
        const bool scalar = value.is_boolean() || value.is_number() || value.is_string();
        WhereClause clause;
        if (ref.is_array && scalar) {
            Json bound;
            switch (ctx.dialect.membership_bind) {
                case MembershipBind::ArrayText: bound = "[" + json_text(value) + "]"; break;
                case MembershipBind::JsonText: bound = json_text(value); break;
                case MembershipBind::Value: bound = value; break;
            }
            const std::string p = ctx.bind(std::move(bound), clause.params);
            clause.sql = fill(ctx.dialect.array_contains, {{"c", c}, {"p", p}});
            // A missing array holds nothing: SQLite's json_each says so, the
            // others answer NULL, which COALESCE turns into the same "no".
            if (negated) clause.sql = not_true(clause.sql);
        } else if ((ref.is_array && value.is_array()) || (!ref.is_array && value.is_object())) {
            if (!ref.is_array)
                ctx.warn("对象字段 \"" + n + "\" 的整值等值（U2）存在跨后端语义差异：" +
                         std::string(ctx.dialect.backend.name()) +
                         " 的对象比较键序无关，而 MongoDB 字段顺序敏感 / SQLite 保留键序 —— 可能命中更多行；"
                         "不建议用于业务查询，建议改用对象点号路径（U3）");
            const std::string p = ctx.bind(json_text(value), clause.params);
            clause.sql = json_value_eq(ctx.dialect, c, p, negated);
        } else {
            throw CoreError("JSON 字段 \"" + n +
                            "\" 不支持该条件取值（U1/U2）：数组字段仅支持标量 / 数组值、对象字段仅支持对象值；拒绝静默丢弃");
        }
        parts.push_back(std::move(clause));
    }
    if (exists_test) {
        if (ctx.alias.empty()) {
            parts.push_back(text(c + (*exists_test ? " IS NOT NULL" : " IS NULL")));
        } else {
            const std::string present = present_test(ctx.dialect, ctx.alias, n);
            parts.push_back(text(*exists_test ? present : "NOT (" + present + ")"));
        }
    }
    return and_group(std::move(parts), "AND");
}

}  // namespace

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
        if (group == "$nor") combined = combined.empty() ? text("0") : wrap("NOT ", std::move(combined), "");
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
                Operand target{ident_of(ref->name), key, {}, {}};
                parts.push_back(filter::op::cond_clause(value, target, *this));
                break;
            }
            case ColumnRef::Kind::JsonPath: {
                Operand target;
                target.json_column = ident_of(ref->name);
                target.path = json_path_literal(dialect, ref->segments);
                target.expr = fill(dialect.json_scalar, {{"c", target.json_column}, {"path", target.path}});
                target.present_name = ref->name;
                parts.push_back(filter::op::cond_clause(value, target, *this));
                break;
            }
            case ColumnRef::Kind::JsonWhole: parts.push_back(json_column_clause(*this, *ref, value)); break;
        }
    }
    return and_group(std::move(parts), "AND");
}

}  // namespace kelvara::dialect
