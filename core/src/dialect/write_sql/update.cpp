// Update and delete statements.
#include "dialect/write_sql/update.hpp"

#include "dialect/column_ref.hpp"
#include "dialect/filter.hpp"
#include "dialect/present.hpp"
#include "dialect/write_sql/assign.hpp"
#include "dialect/write_sql/binder.hpp"
#include "dialect/write_sql/upsert.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"

#include <algorithm>

namespace kelvara::dialect::write_sql {

namespace {

// Must match the "AS t" written into each UPDATE text, since the filter and the guards from the
// assignments name their columns under this alias.
constexpr std::string_view kAlias = "t";

}  // namespace

// " WHERE {condition}" or "", its values appended to the binder.
std::string where_of(Binder& b, const schema::Schema& schema, const Json& filter, std::string_view alias) {
    // Writes address the table itself: its id column by its own name, and
    // presence by the marker or, without one, by a value.
    ColumnLookup columns = [base = col_fn(schema), &schema](std::string_view name) {
        // Only "_id" is renamed to the model's id column; every other name keeps whatever the base
        // lookup gives, and an unknown name stays unresolved.
        std::optional<ColumnRef> ref = base(name);
        if (ref && name == format::kId) ref->name = schema.id_column;
        return ref;
    };
    Ctx ctx{b.dialect, std::string(alias), std::move(columns)};
    ctx.marker = schema.present_marker;
    // Placeholders continue after values already bound: with two SET values in the binder, the
    // filter's first value becomes number 3.
    ctx.counter = b.params.size();
    WhereClause w = ctx.root(filter);
    // Appended after the assignment values, which matches the order of their placeholders in the
    // text.
    for (Json& v : w.params) b.params.push_back(std::move(v));
    // An empty filter adds no clause at all, so the statement applies to every row.
    return w.empty() ? std::string() : " WHERE " + w.sql;
}

// An empty list gives an empty string; the separator goes only between parts.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

std::vector<std::string> returning_cols(const schema::Schema& schema) {
    // "_id" is placed first and skipped in the loop, so it appears exactly once even when the
    // fields declare it.
    std::vector<std::string> cols{std::string(format::kId)};
    for (const auto& [name, def] : schema.fields)
        if (name != format::kId) cols.push_back(name);
    if (schema.present_marker) cols.push_back(std::string(present_marker::kColumn));
    return cols;
}

RowShape returning_shape(const schema::Schema& schema, const std::vector<std::string>& cols) {
    RowShape shape;
    for (const std::string& c : cols) {
        // The marker is not a returned field: the shape names it in `present` instead, so it is
        // never given a value flag.
        if (c == present_marker::kColumn) continue;
        RowCol col = RowCol::scalar(c, {c});
        // A JSON field is flagged only as JSON; the scalar type flags are set for the other
        // fields.
        if (is_json_field(schema, c)) {
            col.json = true;
        } else {
            col.bool_ = field_is_bool(schema, c);
            col.int_ = field_is_int(schema, c);
            col.float_ = field_is_float(schema, c);
        }
        shape.columns.push_back(std::move(col));
    }
    if (schema.present_marker) shape.present = std::string(present_marker::kColumn);
    return shape;
}

SqlStmt write_stmt(std::string text, JsonArray params) {
    SqlStmt s;
    s.text = std::move(text);
    s.params = std::move(params);
    s.is_write = true;
    return s;
}

SqlStmt returning_stmt(const Dialect& d, const schema::Schema& schema, const std::vector<std::string>& cols,
                       const std::string& text, JsonArray params) {
    std::vector<std::string> quoted;
    for (const std::string& c : cols) quoted.push_back(column_item(d, schema, "", c));
    SqlStmt s = write_stmt(text + " RETURNING " + join(quoted, ", "), std::move(params));
    // The field names let the host match each returned column to its field.
    s.returning = cols;
    s.row_shape = returning_shape(schema, cols);
    return s;
}

std::vector<SqlStmt> translate_update_many(const Dialect& d, const schema::Schema& schema, const std::string& table,
                                           const Json& filter, const Json& update) {
    Binder b{d, {}};
    std::vector<std::string> guards;
    // Assignments are built first so their values take the low placeholder numbers and the
    // filter's follow.
    std::vector<std::string> assigns = build_assignments(b, schema, update, guards);
    if (assigns.empty()) throw CoreError("没有提供要更新的字段");
    std::string text = "UPDATE " + table + " AS t SET " + join(assigns, ", ");
    text += with_guards(where_of(b, schema, filter, kAlias), guards);
    std::vector<SqlStmt> out;
    out.push_back(write_stmt(std::move(text), std::move(b.params)));
    return out;
}

std::vector<SqlStmt> translate_find_one_and_update(const Dialect& d, const schema::Schema& schema,
                                                   const std::string& table, const Json& filter, const Json& update,
                                                   const Json& options) {
    const Json* upsert = json::member(options, "upsert");
    // Only a boolean true selects the upsert path; any other value, such as 1, leaves this an
    // ordinary update.
    if (upsert && upsert->is_boolean() && upsert->get<bool>()) return translate_upsert(d, schema, table, filter, update);
    Binder b{d, {}};
    std::vector<std::string> guards;
    std::vector<std::string> assigns = build_assignments(b, schema, update, guards);
    if (assigns.empty()) throw CoreError("没有提供要更新的字段");
    const std::string id = column_ident(d, schema, format::kId);
    // Without RETURNING, this extra assignment stores the changed row's id through the dialect's
    // capture template, for the later read.
    if (!d.update_returning) assigns.push_back(fill(d.updated_id_capture, {{"id", id}}));
    std::string text = "UPDATE " + table + " AS t SET " + join(assigns, ", ");
    // A row the edits cannot apply to is not the one changed.
    const std::string where = with_guards(where_of(b, schema, filter, kAlias), guards);
    // The template receives the whole guarded where text, which may be empty, and confines the
    // UPDATE to a single id.
    text += " WHERE " + fill(d.one_row_update, {{"id", id}, {"table", table}, {"where", where}});

    const std::vector<std::string> cols = returning_cols(schema);
    std::vector<SqlStmt> out;
    if (d.update_returning) {
        out.push_back(returning_stmt(d, schema, cols, text, std::move(b.params)));
        return out;
    }
    // The reset runs before the UPDATE, with no values, so the read that follows finds only an id
    // this UPDATE recorded.
    out.push_back(write_stmt(std::string(d.updated_id_reset), {}));
    out.push_back(write_stmt(std::move(text), std::move(b.params)));
    std::vector<std::string> listed;
    for (const std::string& c : cols) listed.push_back(column_item(d, schema, "t", c));
    SqlStmt read;
    // The read binds nothing: the id comes from the dialect's session value text, not from a
    // placeholder.
    read.text = "SELECT " + join(listed, ", ") + " FROM " + table + " t WHERE t." + id + " = " +
                std::string(d.updated_id_value);
    read.row_shape = returning_shape(schema, cols);
    out.push_back(std::move(read));
    return out;
}

std::vector<SqlStmt> translate_delete_many(const Dialect& d, const schema::Schema& schema, const std::string& table,
                                           const Json& filter) {
    Binder b{d, {}};
    // A delete builds no assignments, so no guards apply and the filter alone chooses the rows.
    std::string text = fill(d.delete_from, {{"table", table}}) + where_of(b, schema, filter, kAlias);
    std::vector<SqlStmt> out;
    out.push_back(write_stmt(std::move(text), std::move(b.params)));
    return out;
}

}  // namespace kelvara::dialect::write_sql
