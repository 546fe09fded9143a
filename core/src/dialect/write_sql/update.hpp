// Update and delete translation: "updateMany", "findOneAndUpdate" and
// "deleteMany" to UPDATE and DELETE statements over the alias t.
//
// An update object's "$set", "$inc" and "$unset" become assignments (paths
// inside "object" fields edit the JSON column, assign.cpp), and one
// more assignment keeps the present marker in step: unset fields leave it,
// set fields enter it once (a field already listed is taken out before it is
// appended, so the marker does not grow with every update). Field names
// reach the marker's string literals only through the dialect's literal
// writer.
//
// "findOneAndUpdate" changes at most one row, as on the document database,
// and yields exactly the row it changed: the UPDATE is confined to the first
// matching "_id"; backends with RETURNING return the row from the UPDATE,
// the others record the changed row's id in a session variable and read the
// row back by that id.
#pragma once

#include "dialect/sql_stmt.hpp"
#include "dialect/sql_dialect.hpp"
#include "json/json.hpp"
#include "schema/definition.hpp"

#include <string>
#include <vector>

namespace kelvara::dialect::write_sql {

std::vector<SqlStmt> translate_update_many(const Dialect& d, const schema::Schema& schema, const std::string& table,
                                           const Json& filter, const Json& update);
std::vector<SqlStmt> translate_find_one_and_update(const Dialect& d, const schema::Schema& schema,
                                                   const std::string& table, const Json& filter, const Json& update,
                                                   const Json& options);
std::vector<SqlStmt> translate_delete_many(const Dialect& d, const schema::Schema& schema, const std::string& table,
                                           const Json& filter);

}  // namespace kelvara::dialect::write_sql
