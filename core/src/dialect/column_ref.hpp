// Where a document field lives in a table.
//
// Scalar fields are columns of their own name; fields declared "object" or
// "array" are one JSON text column each, and a dotted name under such a
// field is a path inside it. The type names are compared exactly here
// ("Object" is not a JSON column), while booleans accept any letter case.
//
// A plain column also says which JSON type its values have, when the
// declared type names one, so that a filter compares a value only with
// values of its own type, as the document database does; and whether any
// column holds the field at all: a name the model does not declare has
// none, and a filter answers it as a field every document lacks.
#pragma once

#include "schema/definition.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::dialect {

// The JSON type of the values a scalar column holds.
enum class ScalarType : unsigned char {
    Any,     // not known from the declaration: compared as the database compares
    String,
    Number,
    Bool,
};

struct ColumnRef {
    enum class Kind : unsigned char {
        Plain,      // a column named `name` (dots included)
        JsonWhole,  // the whole field as JSON text in column `name`
        JsonPath,   // `segments` inside the JSON column `name`
    };
    Kind kind = Kind::Plain;
    std::string name;
    bool is_array = false;              // JsonWhole, JsonPath: the JSON column is declared "array" (else "object")
    std::vector<std::string> segments;  // JsonPath: the parts after the column
    ScalarType scalar = ScalarType::Any;  // Plain: the type its values have
    bool declared = true;               // Plain: false when no declared field (nor "_id") names it
};

// Total: every name maps to some column (which `declared` may deny).
ColumnRef field_column_ref(const schema::Schema& schema, std::string_view name);

// The column of a plain scalar path; absent when the path is, or lies
// inside, a JSON field.
std::optional<std::string> scalar_column(const schema::Schema& schema, std::string_view path);

// The JSON type of a declared scalar type name, any letter case: "string"
// and "text"; "number", "int", "integer", "long", "float", "double" and
// "decimal"; "bool" and "boolean". Any other name gives Any.
ScalarType scalar_type_of(std::string_view type_name);

// Declared "bool" or "boolean", any letter case.
bool field_is_bool(const schema::Schema& schema, std::string_view name);

// Declared "int" or "integer", any letter case: read back as an integer.
bool field_is_int(const schema::Schema& schema, std::string_view name);

// Declared "number", "float" or "double", any letter case: read back as a
// floating-point number, however the driver hands over an integral value.
bool field_is_float(const schema::Schema& schema, std::string_view name);

}  // namespace kelvara::dialect
