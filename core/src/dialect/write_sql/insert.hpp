// Insert translation: "insertOne" and "insertMany" to INSERT statements.
//
// Every declared field the document carries with a non-null value is a
// column (JSON text for "array"/"object" fields), "_id" comes first when
// given, and the present marker last. An insert into an auto-increment model
// without an id also yields the id the database assigned: the backend's
// RETURNING clause, or a read of the last insert id where there is none.
#pragma once

#include "dialect/sql_stmt.hpp"
#include "dialect/sql_dialect.hpp"
#include "json/json.hpp"
#include "schema/definition.hpp"

#include <string>
#include <vector>

namespace kelvara::dialect::write_sql {

std::vector<SqlStmt> build_insert(const Dialect& d, const schema::Schema& schema, const std::string& table,
                                  const Json& doc);
// One multi-row statement; `overwrite` replaces rows with the same "_id"
// whole, every column of the model written.
// Throws "insertMany 无文档" / "insertMany 无标量可写字段".
std::vector<SqlStmt> build_insert_many(const Dialect& d, const schema::Schema& schema, const std::string& table,
                                       const Json& docs, bool overwrite);

}  // namespace kelvara::dialect::write_sql
