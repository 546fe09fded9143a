// Pieces the UPDATE-shaped statements share: assignments from an update
// object, the WHERE of a filter, and the columns and shape of a returned row.
#pragma once

#include "dialect/sql_stmt.hpp"
#include "dialect/sql_dialect.hpp"
#include "dialect/write_sql/binder.hpp"
#include "json/json.hpp"
#include "schema/definition.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kelvara::dialect::write_sql {

// "{column} = {expr}", the column quoted.
struct Assignment {
    std::string column;
    std::string expr;
};

// The assignments of "$set", "$inc" and "$unset" and the one that keeps the
// present marker in step, one per column, values bound in text order.
// Expressions that read the row's current value qualify the column with
// `qualifier` when it is not empty (the existing row of an INSERT's conflict
// clause). Paths inside "object" fields are written when `guards` is given:
// it receives the conditions, over the alias t, that a row must meet for
// them to apply; without it a path is refused. Throws for anything the
// update asks that cannot be written.
std::vector<Assignment> assignments_of(Binder& b, const schema::Schema& schema, const Json& update,
                                       std::string_view qualifier, std::vector<std::string>* guards);
// The same as "{column} = {expr}" texts, unqualified.
std::vector<std::string> build_assignments(Binder& b, const schema::Schema& schema, const Json& update,
                                           std::vector<std::string>& guards);
// " WHERE {condition}" or "", the columns under `alias`, values appended.
std::string where_of(Binder& b, const schema::Schema& schema, const Json& filter, std::string_view alias);
// A where_of text with the guards of the assignments added.
std::string with_guards(std::string where, const std::vector<std::string>& guards);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// "_id", the declared fields, then the marker.
std::vector<std::string> returning_cols(const schema::Schema& schema);
RowShape returning_shape(const schema::Schema& schema, const std::vector<std::string>& cols);
SqlStmt write_stmt(std::string text, JsonArray params);
// `text` with " RETURNING" and the quoted `cols`, restored with the model's
// column types.
SqlStmt returning_stmt(const Dialect& d, const schema::Schema& schema, const std::vector<std::string>& cols,
                       const std::string& text, JsonArray params);

}  // namespace kelvara::dialect::write_sql
