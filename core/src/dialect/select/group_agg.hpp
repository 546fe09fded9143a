// Grouped pipelines to one SELECT with GROUP BY, HAVING, ORDER BY and
// LIMIT/OFFSET. Keys through a to-one relation join the related table with
// the row restrictions its lookup carried.
#pragma once

#include "dialect/ir.hpp"
#include "dialect/sql_dialect.hpp"
#include "json/json.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

#include <string>
#include <vector>

namespace kelvara::dialect::select::group_agg {

// The pipeline holds a root "$group" stage.
bool is_grouped(const Json& stages);

SqlStmt translate(const Dialect& d, const schema::Schema& schema, const std::string& table, const Json& stages,
                  const schema::Registry& registry, std::vector<std::string>& warnings);

}  // namespace kelvara::dialect::select::group_agg
