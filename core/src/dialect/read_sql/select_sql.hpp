// The SQL of a Select plan: one SELECT over the root table "t".
//
// Each join is a LEFT JOIN "r{n}" (over a ROW_NUMBER() window when it pages
// the related rows per owner), each computed aggregate a LEFT JOIN "a{m}"
// ("r{n}a{m}" inside a join) over a subquery grouped by the relation's key.
// The row shape tells restore_rows how to fold the joined rows back into
// documents.
#pragma once

#include "computes/run/sync.hpp"
#include "dialect/read_sql/read_plan.hpp"
#include "dialect/sql_stmt.hpp"

#include <string>
#include <vector>

namespace kelvara::dialect::read_sql {

// `finish`, when given, is what the host's finishing (prepare_query with the
// read's postprocess) does to the restored documents: the statement then
// leaves out what finishing overwrites or drops, with the same finished
// documents as the result (see select_sql.cpp).
SqlStmt write_select(const Dialect& d, const Select& select, std::vector<std::string>& warnings,
                     const computes::run::sync::NodePlan* finish = nullptr);

}  // namespace kelvara::dialect::read_sql
