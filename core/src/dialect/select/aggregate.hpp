// Aggregate pipelines as one SELECT.
//
// The root table is "t"; each relation lookup is a LEFT JOIN "r{n}" (a
// ROW_NUMBER() window when the lookup pages its rows), each aggregate
// computed field a LEFT JOIN "a{m}" over a grouped subquery. One-to-many
// joins multiply root rows; the row shape lets restore_rows fold them back.
#pragma once

#include "dialect/ir.hpp"
#include "dialect/sql_dialect.hpp"
#include "json/json.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvara::dialect::select::aggregate {

// One SELECT for the pipeline, or the first refusal. Sort keys that cannot
// be pushed down are reported in `warnings` and `unsupported`.
std::vector<SqlStmt> translate_aggregate(const Dialect& d, const schema::Schema& schema, const std::string& table,
                                         const Json& stages, const schema::Registry& registry,
                                         std::vector<std::string>& warnings, JsonArray& unsupported);

// The LIMIT/OFFSET suffix; its values are appended to `params` and counted.
std::string limit_offset_sql(const Dialect& d, std::optional<std::int64_t> limit, std::int64_t skip,
                             std::size_t& counter, JsonArray& params);

}  // namespace kelvara::dialect::select::aggregate
