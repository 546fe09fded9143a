// Grouped pipelines to one SELECT with GROUP BY, HAVING, ORDER BY and
// LIMIT/OFFSET. Keys through a to-one relation join the related table with
// the row restrictions its lookup carried.
#pragma once

#include "dialect/ir.hpp"
#include "dialect/sql_dialect.hpp"
#include "json/json.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelvara::dialect::select::group_agg {

// The field F of the pipeline's non-null count form {"$cond": [{"$eq":
// [{"$ifNull": ["$F", null]}, null]}, 0, 1]}, or nothing for any other value.
std::optional<std::string> non_null_count_field(const Json& v);

// The pipeline holds a root "$group" stage.
bool is_grouped(const Json& stages);

SqlStmt translate(const Dialect& d, const schema::Schema& schema, const std::string& table, const Json& stages,
                  const schema::Registry& registry, std::vector<std::string>& warnings);

}  // namespace kelvara::dialect::select::group_agg
