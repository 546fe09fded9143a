// The SQL of a Group plan: one SELECT with GROUP BY, HAVING, ORDER BY and
// LIMIT/OFFSET. Keys through a to-one relation read the related table
// joined as "g_{relation}", with the row restrictions its lookup carried.
#pragma once

#include "dialect/read_sql/read_plan.hpp"
#include "dialect/sql_stmt.hpp"

#include <string>
#include <vector>

namespace kelvara::dialect::read_sql {

SqlStmt write_group(const Dialect& d, const Group& group, std::vector<std::string>& warnings);

}  // namespace kelvara::dialect::read_sql
