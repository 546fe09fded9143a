// Insert statements.
#include "dialect/write_sql/insert.hpp"

#include "dialect/present.hpp"
#include "dialect/write_sql/assign.hpp"
#include "dialect/write_sql/binder.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"

namespace kelvara::dialect::write_sql {

namespace {

bool has_value(const Json& doc, std::string_view key) {
    const Json* v = json::member(doc, key);
    return v && !v->is_null();
}

// Declared fields with a value in some document, "_id" first when any
// document gives one, the marker last.
std::vector<std::string> columns_of(const schema::Schema& schema, const JsonArray& docs) {
    std::vector<std::string> cols;
    bool id = false;
    for (const auto& [name, def] : schema.fields) {
        bool any = false;
        for (const Json& doc : docs) any = any || has_value(doc, name);
        if (!any) continue;
        if (name == format::kId) id = true;
        cols.push_back(name);
    }
    if (!id)
        for (const Json& doc : docs)
            if (has_value(doc, format::kId)) {
                cols.insert(cols.begin(), std::string(format::kId));
                break;
            }
    if (schema.present_marker) cols.push_back(std::string(present_marker::kColumn));
    return cols;
}

std::string quote_join(const Dialect& d, const schema::Schema& schema, const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) out += ", ";
        out += column_ident(d, schema, n);
    }
    return out;
}

std::string row_of(Binder& b, const schema::Schema& schema, const std::vector<std::string>& cols, const Json& doc) {
    std::string out = "(";
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (i) out += ", ";
        if (cols[i] == present_marker::kColumn) {
            out += b.bind(present_marker::encode(schema, doc));
        } else {
            const Json* v = json::member(doc, cols[i]);
            out += b.bind(bind_value(schema, cols[i], v ? *v : Json()));
        }
    }
    return out + ")";
}

}  // namespace

std::vector<SqlStmt> build_insert(const Dialect& d, const schema::Schema& schema, const std::string& table,
                                  const Json& doc) {
    JsonArray one;
    one.push_back(doc);
    const std::vector<std::string> cols = columns_of(schema, one);
    Binder b{d, {}};
    std::string text = "INSERT INTO " + table + " (" + quote_join(d, schema, cols) + ") VALUES " + row_of(b, schema, cols, doc);

    std::vector<SqlStmt> out;
    // Without an id of its own the row gets one from the database; the host
    // learns it here, an empty document included.
    const bool assigned_id = schema.id_is_autoincrement() && !has_value(doc, format::kId);
    const bool returning = assigned_id && d.insert_returning;
    if (returning) text += " RETURNING " + column_item(d, schema, "", format::kId);
    out.push_back(write_stmt(std::move(text), std::move(b.params)));
    // "returning" tells the host that this write yields a row to fetch.
    if (returning) out.back().returning.push_back(std::string(format::kId));
    if (assigned_id && !d.insert_returning) {
        SqlStmt read;
        // The id comes back under the field's own name, whatever its column.
        read.text = fill(d.last_insert_id, {{"id", quote_ident(d, format::kId)}});
        RowShape shape;
        shape.columns.push_back(RowCol::scalar(std::string(format::kId), {std::string(format::kId)}));
        read.row_shape = std::move(shape);
        out.push_back(std::move(read));
    }
    return out;
}

std::vector<SqlStmt> build_insert_many(const Dialect& d, const schema::Schema& schema, const std::string& table,
                                       const Json& docs, bool overwrite) {
    if (!docs.is_array() || docs.empty()) throw CoreError("insertMany 无文档");
    const JsonArray& list = docs.get_ref<const JsonArray&>();
    std::vector<std::string> cols = columns_of(schema, list);
    if (cols.size() == (schema.present_marker ? 1u : 0u)) throw CoreError("insertMany 无标量可写字段");
    // A replaced row is the new document alone: every column is written,
    // those the documents lack as NULL, so nothing of the old row survives.
    if (overwrite) cols = returning_cols(schema);
    Binder b{d, {}};
    std::string rows;
    for (const Json& doc : list) {
        if (!rows.empty()) rows += ", ";
        rows += row_of(b, schema, cols, doc);
    }
    std::string head = overwrite && !d.replace_insert.empty() ? std::string(d.replace_insert) : "INSERT INTO ";
    std::string text = head + table + " (" + quote_join(d, schema, cols) + ") VALUES " + rows;
    if (overwrite && !d.conflict_update.empty()) {
        std::string assigns;
        for (const std::string& c : cols) {
            if (c == format::kId) continue;
            if (!assigns.empty()) assigns += ", ";
            assigns += fill(d.conflict_assign, {{"q", column_ident(d, schema, c)}});
        }
        text += fill(d.conflict_update, {{"id", column_ident(d, schema, format::kId)}, {"assign", assigns}});
    }
    std::vector<SqlStmt> out;
    out.push_back(write_stmt(std::move(text), std::move(b.params)));
    return out;
}

}  // namespace kelvara::dialect::write_sql
