// Upsert translation: a "findOneAndUpdate" with "upsert": true becomes one
// INSERT with a conflict clause that yields the resulting row.
//
// The conflict keys are the equality members of the condition (the first
// alternative of an "$or"). The inserted row holds the keys and every
// member of "$setOnInsert" (a null one as a stored null), "$set" and "$inc";
// the conflict update applies "$set", "$inc" and "$unset". A filter
// {"$and": [condition, restriction…]} confines the update branch: the
// restrictions guard the conflict update (a WHERE on the conflict clause,
// or on MySQL assignments that keep the row as it is), so a row the caller
// may not update is left alone and nothing comes back. Both branches keep
// the present marker.
//
// A new row needs an id that the database can key its conflict on. When
// neither the condition nor the update gives one and the model's id is not
// assigned by the database, the update branch runs as a plain update, and a
// statement before it fails with the reason when no row matches: the row
// is never inserted without its id. Paths inside fields are refused: the
// insert branch writes whole fields only.
#pragma once

#include "dialect/sql_stmt.hpp"
#include "dialect/sql_dialect.hpp"
#include "json/json.hpp"
#include "schema/definition.hpp"

#include <string>
#include <vector>

namespace kelvara::dialect::write_sql {

std::vector<SqlStmt> translate_upsert(const Dialect& d, const schema::Schema& schema, const std::string& table,
                                      const Json& filter, const Json& update);

}  // namespace kelvara::dialect::write_sql
