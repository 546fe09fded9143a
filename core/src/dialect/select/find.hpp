// Find and count statements: one SELECT over the model's table.
#pragma once

#include "dialect/ir.hpp"
#include "dialect/sql_dialect.hpp"
#include "json/json.hpp"
#include "schema/definition.hpp"

#include <string>
#include <vector>

namespace kelvara::dialect::select::find {

// The fields a projection selects: its included keys in byte order, or
// every declared field when it includes none.
std::vector<std::string> projection_fields(const schema::Schema& schema, const Json* projection);

// Appends the select item of one field over alias "t" and its row column,
// as a find selects it.
void append_field(const Dialect& d, const schema::Schema& schema, const std::string& name, std::string& items,
                  RowShape& shape);

// One SELECT of the projected columns and the present marker, with its row shape.
std::vector<SqlStmt> translate_find(const Dialect& d, const schema::Schema& schema, const std::string& table,
                                    const Json& filter, const Json* projection, std::vector<std::string>& warnings);

// One SELECT COUNT(*).
std::vector<SqlStmt> translate_count(const Dialect& d, const schema::Schema& schema, const std::string& table,
                                     const Json& filter, std::vector<std::string>& warnings);

}  // namespace kelvara::dialect::select::find
