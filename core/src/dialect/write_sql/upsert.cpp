// Upsert statements.
#include "dialect/write_sql/upsert.hpp"

#include "dialect/column_ref.hpp"
#include "dialect/present.hpp"
#include "dialect/write_sql/assign.hpp"
#include "dialect/write_sql/binder.hpp"
#include "dialect/write_sql/update.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"

#include <algorithm>

namespace kelvara::dialect::write_sql {

namespace {

using Pair = std::pair<std::string, Json>;

bool listed(const std::vector<Pair>& list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [&](const Pair& p) { return p.first == name; });
}

// Splits {"$and": [condition, restriction…]} (nested on the left as the
// planners merge them) into the condition and the restrictions.
const Json& split_guards(const Json& filter, std::vector<const Json*>& guards) {
    const Json* f = &filter;
    while (f->is_object() && f->size() == 1) {
        const Json* all = json::member(*f, "$and");
        if (!all || !all->is_array() || all->size() < 2 || !(*all)[0].is_object()) break;
        const JsonArray& list = all->get_ref<const JsonArray&>();
        for (std::size_t i = list.size(); i-- > 1;) guards.insert(guards.begin(), &list[i]);
        f = &list[0];
    }
    return *f;
}

// Adds the members of an operator object to the inserted row, each name
// once; `nulls` keeps null values, which the row then lists as present.
void add_members(std::vector<Pair>& list, const schema::Schema& schema, const Json* object, bool nulls) {
    if (!object || !object->is_object()) return;
    for (const auto& [name, value] : object->get_ref<const JsonObject&>()) {
        if (name.find('.') != std::string::npos)
            throw CoreError("upsert 无法写入路径 \"" + name + "\"：插入分支只能写整个字段（拒绝静默丢弃）");
        if ((value.is_null() && !nulls) || listed(list, name)) continue;
        present_marker::refuse_comma(name);
        list.emplace_back(name, bind_value(schema, name, value));
    }
}

bool has_id(const std::vector<Pair>& list) {
    return std::any_of(list.begin(), list.end(),
                       [](const Pair& p) { return p.first == format::kId && !p.second.is_null(); });
}

// Without an id the insert branch cannot make a row: a statement that fails
// with the reason when no row matches `condition`, and does nothing else.
SqlStmt refuse_insert(const Dialect& d, const schema::Schema& schema, const std::string& table,
                      const Json& condition) {
    Binder b{d, {}};
    const std::string where = where_of(b, schema, condition, "t");
    const std::string message = "upsert 无法插入：未提供 _id，且模型 " + schema.name +
                                " 的 _id 不是自增，SQL 后端无法为新文档生成 id";
    std::string text = "INSERT INTO " + table + " (" + column_ident(d, schema, format::kId) + ") " +
                       fill(d.select_where, {{"list", fill(d.fail_with, {{"msg", string_literal(d, message)}})},
                                             {"cond", "NOT EXISTS (SELECT 1 FROM " + table + " t" + where + ")"}});
    return write_stmt(std::move(text), std::move(b.params));
}

std::string guard_where(Binder& b, const schema::Schema& schema, const std::vector<const Json*>& guards,
                        std::string_view alias) {
    if (guards.empty()) return {};
    Json all = Json::object();
    JsonArray list;
    for (const Json* g : guards) list.push_back(*g);
    all.get_ref<JsonObject&>().insert_or_assign("$and", Json(std::move(list)));
    std::string where = where_of(b, schema, all, alias);
    // where_of answers " WHERE {condition}".
    return where.empty() ? where : where.substr(7);
}

}  // namespace

std::vector<SqlStmt> translate_upsert(const Dialect& d, const schema::Schema& schema, const std::string& table,
                                      const Json& filter, const Json& update) {
    if (!filter.is_object()) throw CoreError("upsert 需要条件对象");
    std::vector<const Json*> guards;
    const Json& restricted = split_guards(filter, guards);
    const Json* condition = &restricted;
    if (const Json* alts = json::member(restricted, "$or");
        alts && alts->is_array() && !alts->empty() && (*alts)[0].is_object())
        condition = &(*alts)[0];

    std::vector<Pair> keys;
    for (const auto& [k, v] : condition->get_ref<const JsonObject&>()) {
        if (!k.empty() && k[0] == '$') continue;
        if (!scalar_column(schema, k)) continue;
        if (v.is_object()) throw CoreError("upsert 条件 " + std::string(k) + " 需为等值（唯一键）条件");
        if (!listed(keys, k)) keys.emplace_back(k, v);
    }
    if (keys.empty()) throw CoreError("upsert 需要唯一键条件（_id 或 unique 索引字段）");

    // The row an insert makes: the keys, then "$setOnInsert", "$set" and
    // "$inc" (a counter starts from its increment), each name once.
    std::vector<Pair> inserted = keys;
    add_members(inserted, schema, json::member(update, "$setOnInsert"), true);
    add_members(inserted, schema, json::member(update, "$set"), false);
    add_members(inserted, schema, json::member(update, "$inc"), false);
    if (inserted.empty()) throw CoreError("upsert 无可写标量字段");
    {
        // The update branch: everything but "$setOnInsert".
        Binder scratch{d, {}};
        if (assignments_of(scratch, schema, update, {}, nullptr).empty()) throw CoreError("upsert 无冲突更新字段");
    }

    if (!has_id(inserted) && !schema.id_is_autoincrement()) {
        // No conflict can be detected on a row without its key: the update
        // branch runs as a plain update, and the insert branch is refused.
        std::vector<SqlStmt> out;
        out.push_back(refuse_insert(d, schema, table, restricted));
        for (SqlStmt& s : translate_find_one_and_update(d, schema, table, filter, update, Json::object()))
            out.push_back(std::move(s));
        return out;
    }

    // The inserted row lists its fields in the present marker, a null one
    // of "$setOnInsert" included, as a plain insert does.
    Json present = Json::object();
    for (const Pair& p : inserted) present.get_ref<JsonObject&>().insert_or_assign(p.first, p.second);
    std::erase_if(inserted, [](const Pair& p) { return p.second.is_null(); });

    Binder b{d, {}};
    std::vector<std::string> names, holes;
    for (Pair& p : inserted) {
        names.push_back(column_ident(d, schema, p.first));
        holes.push_back(b.bind(std::move(p.second)));
    }
    if (schema.present_marker) {
        names.push_back(quote_ident(d, present_marker::kColumn));
        holes.push_back(b.bind(present_marker::encode(schema, present)));
    }
    std::string text = "INSERT INTO " + table + " (" + join(names, ", ") + ") VALUES (" + join(holes, ", ") + ")";

    const bool guard_in_where = !d.upsert_guard_where.empty();
    // Values are bound in the order their placeholders appear: a guard the
    // assignments carry comes before them, one in a WHERE after them.
    std::string guard;
    if (!guard_in_where) guard = guard_where(b, schema, guards, table);
    std::vector<Assignment> assigns = assignments_of(
        b, schema, update, d.upsert_existing_by_table ? std::string_view(table) : std::string_view(), nullptr);
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < assigns.size(); ++i) {
        const Assignment& a = assigns[i];
        if (guard.empty())
            parts.push_back(a.column + " = " + a.expr);
        else
            parts.push_back(fill(i == 0 ? d.upsert_guard_first : d.upsert_guard_next,
                                 {{"q", a.column}, {"v", a.expr}, {"guard", guard}}));
    }
    std::vector<std::string> key_names;
    for (const Pair& k : keys) key_names.push_back(column_ident(d, schema, k.first));
    text += fill(d.upsert_conflict, {{"keys", join(key_names, ", ")}, {"assign", join(parts, ", ")}});
    if (guard_in_where && !guards.empty())
        text += fill(d.upsert_guard_where, {{"guard", guard_where(b, schema, guards, table)}});

    const std::vector<std::string> cols = returning_cols(schema);
    std::vector<SqlStmt> out;
    if (d.update_returning) {
        out.push_back(returning_stmt(d, schema, cols, text, std::move(b.params)));
        return out;
    }
    if (!guard.empty()) out.push_back(write_stmt(std::string(d.upsert_guard_reset), {}));
    out.push_back(write_stmt(std::move(text), std::move(b.params)));
    // The row is read back through the keys that decided the conflict: the
    // other alternatives of the filter may match rows nobody wrote.
    Json by_keys = Json::object();
    for (Pair& k : keys) by_keys.get_ref<JsonObject&>().insert_or_assign(k.first, std::move(k.second));
    Binder rb{d, {}};
    std::string where = where_of(rb, schema, by_keys, "t");
    if (!guard.empty()) where += " AND " + std::string(d.upsert_guard_passed);
    std::vector<std::string> listed_cols;
    for (const std::string& c : cols) listed_cols.push_back(column_item(d, schema, "t", c));
    SqlStmt read;
    read.text = "SELECT " + join(listed_cols, ", ") + " FROM " + table + " t" + where;
    read.params = std::move(rb.params);
    read.row_shape = returning_shape(schema, cols);
    out.push_back(std::move(read));
    return out;
}

}  // namespace kelvara::dialect::write_sql
