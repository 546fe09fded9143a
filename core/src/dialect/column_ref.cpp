// Field names to column references.
#include "dialect/column_ref.hpp"

namespace kelvara::dialect {

namespace {

// Returns the declared type only for a field stored as one JSON column (exactly "array" or
// "object"), otherwise null, so one call both tests the field and tells its kind.
const std::string* json_type_of(const schema::Schema& schema, std::string_view name) {
    const schema::FieldDef* f = schema.field(name);
    if (f == nullptr || (f->type != "array" && f->type != "object")) return nullptr;
    return &f->type;
}

// Folds only ASCII A to Z; every other byte must match exactly, so "BOOL" equals "bool".
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The type of the "_id" column: the declared one when it names a type, a
// number for an autoincrement id, and text otherwise (ids are strings).
ScalarType id_type(const schema::Schema& schema) {
    const schema::FieldDef* f = schema.field("_id");
    if (f != nullptr) {
        const ScalarType declared = scalar_type_of(f->type);
        if (declared != ScalarType::Any) return declared;
    }
    return schema.id_is_autoincrement() ? ScalarType::Number : ScalarType::String;
}

}  // namespace

// The lists are tried in order: "Integer" folds to "integer" and gives Number, while "object"
// matches none and gives Any.
ScalarType scalar_type_of(std::string_view type_name) {
    for (std::string_view n : {"string", "text"})
        if (iequals(type_name, n)) return ScalarType::String;
    for (std::string_view n : {"number", "int", "integer", "long", "float", "double", "decimal"})
        if (iequals(type_name, n)) return ScalarType::Number;
    for (std::string_view n : {"bool", "boolean"})
        if (iequals(type_name, n)) return ScalarType::Bool;
    return ScalarType::Any;
}

ColumnRef field_column_ref(const schema::Schema& schema, std::string_view name) {
    ColumnRef ref;
    // Only the first dot decides: in "profile.lang" the head "profile" alone is looked up as a
    // JSON field.
    const std::size_t dot = name.find('.');
    if (dot != std::string_view::npos) {
        const std::string_view prefix = name.substr(0, dot);
        if (const std::string* type = json_type_of(schema, prefix)) {
            ref.kind = ColumnRef::Kind::JsonPath;
            ref.name = std::string(prefix);
            ref.is_array = *type == "array";
            std::string_view rest = name.substr(dot + 1);
            // Splits the rest at every dot, so "a.b.c" under JSON field "a" gives segments "b" and
            // "c"; an empty part between two dots becomes an empty segment.
            while (true) {
                const std::size_t next = rest.find('.');
                ref.segments.emplace_back(rest.substr(0, next));
                if (next == std::string_view::npos) break;
                rest = rest.substr(next + 1);
            }
            return ref;
        }
        // A dotted name whose head is not a JSON field stays one plain column with its dots,
        // declared only if the full dotted name is itself a declared field.
        ref.name = std::string(name);
        ref.declared = schema.field(name) != nullptr;
        if (ref.declared) ref.scalar = scalar_type_of(schema.field(name)->type);
        return ref;
    }
    ref.name = std::string(name);
    if (const std::string* type = json_type_of(schema, name)) {
        ref.kind = ColumnRef::Kind::JsonWhole;
        ref.is_array = *type == "array";
    } else if (name == "_id") {
        ref.scalar = id_type(schema);
    } else if (const schema::FieldDef* f = schema.field(name)) {
        ref.scalar = scalar_type_of(f->type);
    } else {
        ref.declared = false;
    }
    return ref;
}

std::optional<std::string> scalar_column(const schema::Schema& schema, std::string_view path) {
    // Without a dot, find gives npos and substr keeps the whole path, so a whole JSON field is
    // refused as well as a path inside one.
    const std::string_view prefix = path.substr(0, path.find('.'));
    if (json_type_of(schema, prefix) != nullptr) return std::nullopt;
    return std::string(path);
}

bool field_is_bool(const schema::Schema& schema, std::string_view name) {
    const schema::FieldDef* f = schema.field(name);
    return f != nullptr && (iequals(f->type, "bool") || iequals(f->type, "boolean"));
}

bool field_is_int(const schema::Schema& schema, std::string_view name) {
    const schema::FieldDef* f = schema.field(name);
    return f != nullptr && (iequals(f->type, "int") || iequals(f->type, "integer"));
}

bool field_is_float(const schema::Schema& schema, std::string_view name) {
    const schema::FieldDef* f = schema.field(name);
    return f != nullptr && (iequals(f->type, "number") || iequals(f->type, "float") || iequals(f->type, "double"));
}

}  // namespace kelvara::dialect
