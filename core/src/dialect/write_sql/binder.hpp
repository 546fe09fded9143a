// The bound values of one write statement and the text of its placeholders.
//
// Values are bound in the order their placeholders appear in the text, so
// PostgreSQL's "$n" always names the n-th value. A statement that also
// holds a filter starts the filter's counter at the binder's length.
#pragma once

#include "dialect/sql_dialect.hpp"
#include "json/json.hpp"
#include "schema/definition.hpp"

#include <string>
#include <string_view>

namespace kelvara::dialect::write_sql {

struct Binder {
    const Dialect& dialect;
    JsonArray params;

    // Appends the value and returns its placeholder ("?" or "$n"); doubles
    // are bound as they are, without the cast of filter values.
    std::string bind(Json value);
};

// A document value prepared for its column: the compact JSON text of a
// non-null value of an "array" or "object" field, else the value itself.
Json bind_value(const schema::Schema& schema, std::string_view field, Json value);

// The quoted column that stores `field` (the model's id column for "_id").
std::string column_ident(const Dialect& d, const schema::Schema& schema, std::string_view field);
// The same as a select item that reads back under the field's name.
std::string column_item(const Dialect& d, const schema::Schema& schema, std::string_view qualifier,
                        std::string_view field);

// Declared "array" or "object" (exactly).
bool is_json_field(const schema::Schema& schema, std::string_view field);

}  // namespace kelvara::dialect::write_sql
