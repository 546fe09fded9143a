// The assignments of an update object.
//
// Every member of "$set", "$inc" and "$unset" is written or the translation
// fails: nothing an update asks for is left out while the statement still
// reports success. A top-level name assigns its column; a dotted name under
// a field declared "object" edits the JSON inside that column, every edit of
// one column nested into a single assignment. Missing objects on the way to
// a path are created, as the document database creates them. Where the
// stored document cannot take the edit (a value that is not an object on
// the way, "$inc" of a value that is not a number), the document database
// refuses the update: here the row is then left out of the update by a
// condition, rather than left unchanged by a silently ignored edit.
#include "dialect/write_sql/assign.hpp"

#include "dialect/column_ref.hpp"
#include "dialect/filter.hpp"
#include "dialect/present.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"

#include <algorithm>

namespace kelvara::dialect::write_sql {

namespace {

enum class Op : unsigned char { Set, Inc, Unset };

struct Edit {
    Op op;
    std::string key;                    // as the update names it
    std::vector<std::string> segments;  // inside the JSON column; empty for the whole column
    const Json* value;
};

// The edits of one column, in the order the update lists them.
struct ColumnEdits {
    std::string column;
    std::vector<Edit> edits;
};

bool is_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The column and the path inside it that `key` names, or a refusal.
std::pair<std::string, std::vector<std::string>> target_of(const schema::Schema& schema, const std::string& key) {
    if (key.find('.') == std::string::npos) return {key, {}};
    const ColumnRef ref = field_column_ref(schema, key);
    const schema::FieldDef* f = ref.kind == ColumnRef::Kind::JsonPath ? schema.field(ref.name) : nullptr;
    const bool empty_segment = std::any_of(ref.segments.begin(), ref.segments.end(),
                                           [](const std::string& s) { return s.empty(); });
    if (f == nullptr || f->type != "object" || empty_segment)
        throw CoreError("SQL 后端无法更新路径 \"" + key + "\"：仅能写入 object 字段内的路径（拒绝静默丢弃）");
    return {ref.name, ref.segments};
}

void add_edit(std::vector<ColumnEdits>& columns, Edit edit, std::string column) {
    auto it = std::find_if(columns.begin(), columns.end(), [&](const ColumnEdits& c) { return c.column == column; });
    if (it == columns.end()) {
        columns.push_back({std::move(column), {}});
        it = columns.end() - 1;
    }
    // Two edits of one place, or of a place and something inside it, have no
    // order the document database accepts.
    for (const Edit& other : it->edits)
        if (is_prefix(other.segments, edit.segments) || is_prefix(edit.segments, other.segments))
            throw CoreError("更新路径冲突：\"" + other.key + "\" 与 \"" + edit.key + "\" 不能在同一次更新中同时修改");
    it->edits.push_back(std::move(edit));
}

std::vector<std::string> head(const std::vector<std::string>& segments, std::size_t n) {
    return {segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(n)};
}

void add_once(std::vector<std::string>& list, std::string text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

// The JSON column `q` after its path edits; the conditions a row must meet
// for them to apply go to `guards`.
std::string json_edits(Binder& b, const ColumnEdits& col, const std::string& q, const std::string& read,
                       std::vector<std::string>& guards) {
    const Dialect& d = b.dialect;
    const std::string row = "t." + q;
    const bool writes = std::any_of(col.edits.begin(), col.edits.end(), [](const Edit& e) { return e.op != Op::Unset; });
    // An absent field stays absent when it only loses members.
    std::string expr = writes ? "COALESCE(" + read + ", " + std::string(d.json_empty_object) + ")" : read;
    for (const Edit& e : col.edits) {
        const std::string path = json_path_literal(d, e.segments);
        if (e.op == Op::Unset) {
            expr = fill(d.json_remove_at, {{"c", expr}, {"path", path}});
            continue;
        }
        for (std::size_t n = 0; n < e.segments.size(); ++n) {
            const std::string at = json_path_literal(d, head(e.segments, n));
            add_once(guards, "(" + fill(d.json_at, {{"c", row}, {"path", at}}) + " IS NULL OR " +
                                 fill(d.json_object_at, {{"c", row}, {"path", at}}) + ")");
            if (n > 0) expr = fill(d.json_insert_at, {{"c", expr}, {"path", at}, {"v", d.json_empty_object}});
        }
        std::string value;
        if (e.op == Op::Set) {
            value = fill(d.json_param, {{"p", b.bind(Json(json_text(*e.value)))}});
        } else {
            add_once(guards, "(" + fill(d.json_number_at, {{"c", row}, {"path", path}}) + " IS NOT NULL OR " +
                                 fill(d.json_at, {{"c", row}, {"path", path}}) + " IS NULL)");
            const std::string current = fill(d.json_number_at, {{"c", read}, {"path", path}});
            value = fill(d.json_from_number, {{"e", "COALESCE(" + current + ", 0) + " + b.bind(*e.value)}});
        }
        expr = fill(d.json_set_at, {{"c", expr}, {"path", path}, {"v", value}});
    }
    return expr;
}

}  // namespace

std::vector<Assignment> assignments_of(Binder& b, const schema::Schema& schema, const Json& update,
                                       std::string_view qualifier, std::vector<std::string>* guards) {
    if (!update.is_object()) throw CoreError("update 必须是对象");
    if (update.empty()) throw CoreError("没有提供要更新的字段");
    const Dialect& d = b.dialect;
    std::vector<ColumnEdits> columns;
    for (const auto& [op, fields] : update.get_ref<const JsonObject&>()) {
        if (op == "$setOnInsert") continue;
        if (op != "$set" && op != "$inc" && op != "$unset")
            throw CoreError("translate: 不支持的操作符 " + std::string(op) + "（写路径仅支持 $set/$inc/$unset）");
        if (fields.is_null()) continue;
        if (!fields.is_object()) throw CoreError("translate: 操作符 " + std::string(op) + " 的值必须是对象");
        const Op kind = op == "$set" ? Op::Set : op == "$inc" ? Op::Inc : Op::Unset;
        for (const auto& [key, value] : fields.get_ref<const JsonObject&>()) {
            if (kind == Op::Set && value.is_null()) continue;  // a null "$set" member writes nothing
            auto [column, segments] = target_of(schema, key);
            if (kind == Op::Inc && segments.empty() && is_json_field(schema, key))
                throw CoreError("SQL 后端不支持对 object/array 字段 \"" + std::string(key) +
                                "\" 执行 $inc（JSON 列无法数值自增）");
            if (!segments.empty() && guards == nullptr)
                throw CoreError("SQL 后端无法在此更新路径 \"" + key + "\"（拒绝静默丢弃）");
            present_marker::refuse_comma(column);
            add_edit(columns, {kind, key, std::move(segments), &value}, std::move(column));
        }
    }

    std::vector<Assignment> out;
    std::vector<std::string> set_fields, unset_fields;
    auto read = [&](const std::string& q) { return qualifier.empty() ? q : std::string(qualifier) + "." + q; };
    for (const ColumnEdits& col : columns) {
        const std::string q = quote_ident(d, col.column);
        const Edit& first = col.edits.front();
        if (!first.segments.empty()) {
            out.push_back({q, json_edits(b, col, q, read(q), *guards)});
            if (std::any_of(col.edits.begin(), col.edits.end(), [](const Edit& e) { return e.op != Op::Unset; }))
                add_once(set_fields, col.column);
        } else if (first.op == Op::Inc) {
            out.push_back({q, "COALESCE(" + read(q) + ", 0) + " + b.bind(*first.value)});
            add_once(set_fields, col.column);
        } else if (first.op == Op::Set) {
            out.push_back({q, b.bind(bind_value(schema, col.column, *first.value))});
            add_once(set_fields, col.column);
        } else {
            out.push_back({q, "NULL"});
            add_once(unset_fields, col.column);
        }
    }
    // A table without the marker tells presence by its values alone.
    if ((set_fields.empty() && unset_fields.empty()) || !schema.present_marker) return out;
    const std::string marker = quote_ident(d, present_marker::kColumn);
    std::string expr = "COALESCE(" + read(marker) + ", ',')";
    auto remove = [&](const std::string& f) {
        expr = "REPLACE(" + expr + ", " + string_literal(d, "," + f + ",") + ", ',')";
    };
    for (const std::string& f : unset_fields) remove(f);
    for (const std::string& f : set_fields) {
        remove(f);
        expr = fill(d.concat, {{"a", expr}, {"b", string_literal(d, "," + f + ",")}});
    }
    out.push_back({marker, std::move(expr)});
    return out;
}

std::vector<std::string> build_assignments(Binder& b, const schema::Schema& schema, const Json& update,
                                           std::vector<std::string>& guards) {
    std::vector<std::string> out;
    for (Assignment& a : assignments_of(b, schema, update, "", &guards)) out.push_back(a.column + " = " + a.expr);
    return out;
}

std::string with_guards(std::string where, const std::vector<std::string>& guards) {
    if (guards.empty()) return where;
    std::string all;
    for (const std::string& g : guards) all += (all.empty() ? "" : " AND ") + g;
    // where_of answers " WHERE {condition}" or "".
    if (where.empty()) return " WHERE " + all;
    return " WHERE (" + where.substr(7) + ") AND " + all;
}

}  // namespace kelvara::dialect::write_sql
