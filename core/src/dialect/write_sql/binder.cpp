// Binding write values.
#include "dialect/write_sql/binder.hpp"

#include "dialect/filter.hpp"
#include "dialect/stmt_builder.hpp"
#include "error/core_error.hpp"
#include "format/command.hpp"

namespace kelvara::dialect::write_sql {

// The value is pushed before the size is taken, so the first bound value gets number 1 and the
// n-th gets n; the placeholder and the value's position in params can never drift apart.
std::string Binder::bind(Json value) {
    params.push_back(std::move(value));
    return placeholder(dialect, params.size());
}

bool is_json_field(const schema::Schema& schema, std::string_view field) {
    const schema::FieldDef* f = schema.field(field);
    return f && (f->type == "array" || f->type == "object");
}

// A null is passed through unchanged, so the column receives NULL and not a JSON text.
Json bind_value(const schema::Schema& schema, std::string_view field, Json value) {
    if (!value.is_null() && is_json_field(schema, field)) return Json(json_text(value));
    return value;
}

std::string column_ident(const Dialect& d, const schema::Schema& schema, std::string_view field) {
    return quote_ident(d, schema.column_of(field));
}

std::string column_item(const Dialect& d, const schema::Schema& schema, std::string_view qualifier,
                        std::string_view field) {
    std::string out = qualifier.empty() ? std::string() : std::string(qualifier) + ".";
    out += column_ident(d, schema, field);
    // The alias is added only when the stored column's name differs from the field's, so a row
    // read back through this item still carries the field name.
    if (schema.column_of(field) != field) out += " AS " + quote_ident(d, field);
    return out;
}

}  // namespace kelvara::dialect::write_sql
