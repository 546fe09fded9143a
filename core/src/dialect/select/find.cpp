// Find and count translation.
//
// "find" and "findOne" give the same statement: the host takes the first
// restored document of a findOne. The present marker is always selected
// last, so restoration can tell a stored null from an absent field.
#include "dialect/select/find.hpp"

#include "dialect/column_ref.hpp"
#include "dialect/filter.hpp"
#include "format/command.hpp"

#include <algorithm>

namespace kelvara::dialect::select::find {

namespace {

// Must equal the alias written literally into the select list in translate_find, because
// shape.present names that result column.
constexpr std::string_view kPresent = "__present";

// Only true or a nonzero integer counts as an inclusion; a float such as 1.0, a string, an object
// or null all count as not included.
bool includes(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.is_number_unsigned() ? v.get<std::uint64_t>() != 0 : v.get<std::int64_t>() != 0;
    return false;
}

// True only when the projection sets the id key to false or to integer 0; with no projection, no
// id key, or any other value such as a string, the id stays selected.
bool excludes_id(const Json* projection) {
    const Json* id = projection ? json::member(*projection, format::kId) : nullptr;
    if (id == nullptr) return false;
    if (id->is_boolean()) return !id->get<bool>();
    return id->is_number_integer() && !includes(*id);
}

// An empty filter gives no WHERE clause at all rather than an empty one.
std::string where_of(const WhereClause& w) { return w.empty() ? std::string() : " WHERE " + w.sql; }

// The filter is translated over alias "t" so its columns match the FROM alias; its warnings go
// into the caller's vector.
WhereClause root_filter(const Dialect& d, const schema::Schema& schema, const Json& filter,
                        std::vector<std::string>& warnings) {
    Ctx ctx{d, "t", col_fn(schema)};
    ctx.warnings = &warnings;
    return ctx.root(filter);
}

}  // namespace

// For example {"b": 1, "a": 0} gives ["b"], while {"a": 0} or no projection gives every declared
// field, so a projection that only excludes still selects everything.
std::vector<std::string> projection_fields(const schema::Schema& schema, const Json* projection) {
    std::vector<std::string> out;
    if (projection != nullptr && projection->is_object())
        for (const auto& [key, value] : projection->get_ref<const JsonObject&>())
            if (includes(value)) out.push_back(key);
    if (out.empty())
        for (const auto& [name, _] : schema.fields) out.push_back(name);
    return out;
}

// Plain columns are selected bare and tagged bool/int/float so restoration can convert the driver
// value; whole-JSON columns are flagged as JSON; a JSON path is extracted as JSON text under its
// own alias.
void append_field(const Dialect& d, const schema::Schema& schema, const std::string& name, std::string& items,
                  RowShape& shape) {
    const ColumnRef ref = field_column_ref(schema, name);
    if (!items.empty()) items += ", ";
    const std::string column = "t." + quote_ident(d, ref.name);
    switch (ref.kind) {
        case ColumnRef::Kind::Plain: {
            items += column;
            RowCol c = RowCol::scalar(name, {name});
            c.bool_ = field_is_bool(schema, name);
            c.int_ = field_is_int(schema, name);
            c.float_ = field_is_float(schema, name);
            shape.columns.push_back(std::move(c));
            break;
        }
        case ColumnRef::Kind::JsonWhole: {
            items += column;
            RowCol c = RowCol::scalar(name, {name});
            c.json = true;
            shape.columns.push_back(std::move(c));
            break;
        }
        case ColumnRef::Kind::JsonPath: {
            std::string alias = name;
            // Dots become underscores so the alias is one identifier: field "addr.city" is
            // selected AS addr_city.
            std::replace(alias.begin(), alias.end(), '.', '_');
            // The value's JSON text, not its scalar text: a number stays a
            // number and a stored null is told from a missing key.
            items += json_extract_json(d, column, ref.segments) + " AS " + quote_ident(d, alias);
            // The restore path starts with the stored column's name and then its JSON segments, so
            // the value is put back at its nested position.
            std::vector<std::string> path{ref.name};
            path.insert(path.end(), ref.segments.begin(), ref.segments.end());
            RowCol c = RowCol::scalar(std::move(alias), std::move(path));
            c.json = true;
            shape.columns.push_back(std::move(c));
            break;
        }
    }
}

std::vector<SqlStmt> translate_find(const Dialect& d, const schema::Schema& schema, const std::string& table,
                                    const Json& filter, const Json* projection, std::vector<std::string>& warnings) {
    WhereClause where = root_filter(d, schema, filter, warnings);
    std::vector<std::string> fields = projection_fields(schema, projection);
    // The id is prepended, so it is the first column: projection {"name": 1} gives fields [id,
    // name].
    if (!excludes_id(projection) && std::find(fields.begin(), fields.end(), format::kId) == fields.end())
        fields.insert(fields.begin(), std::string(format::kId));

    RowShape shape;
    std::string items;
    for (const std::string& name : fields) {
        if (schema.compute(name) != nullptr) continue;  // supplied by post-processing
        append_field(d, schema, name, items, shape);
    }
    // If every field is computed, items is still empty here, and the present marker becomes the
    // only column.
    if (!items.empty()) items += ", ";
    items += "t.__present AS __present";
    shape.present = std::string(kPresent);

    SqlStmt stmt;
    stmt.text = "SELECT " + items + " FROM " + table + " t" + where_of(where);
    stmt.params = std::move(where.params);
    stmt.row_shape = std::move(shape);
    return {std::move(stmt)};
}

// No projection or row shape; the only parameters are the filter's.
std::vector<SqlStmt> translate_count(const Dialect& d, const schema::Schema& schema, const std::string& table,
                                     const Json& filter, std::vector<std::string>& warnings) {
    WhereClause where = root_filter(d, schema, filter, warnings);
    SqlStmt stmt;
    stmt.text = "SELECT COUNT(*) FROM " + table + " t" + where_of(where);
    stmt.params = std::move(where.params);
    stmt.row_shape = RowShape{};
    return {std::move(stmt)};
}

}  // namespace kelvara::dialect::select::find
