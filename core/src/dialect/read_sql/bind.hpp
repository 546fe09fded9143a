// The bind step of a read: a planned find, count or aggregate command
// decoded once into a typed read plan (read_plan.hpp).
//
// This is the one place that reads the pipeline the planners wrote: its
// stages, the lookups of relations, of computed aggregates ("_{compute}")
// and of relation filters ("__rp…" with their nested "__rn{i}__…"), the
// correlation "$expr" of a lookup, and the "as"/"from" a lookup names its
// relation by. Every shape SQL cannot express is refused here, with the
// message the host knows; what can be answered only in part (a sort key no
// column holds) is reported in `warnings` and `unsupported`.
#pragma once

#include "dialect/read_sql/read_plan.hpp"
#include "json/json.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelvara::dialect::read_sql {

// A find or findOne (the projection's fields, or every declared one), or a
// count when `count`.
Select bind_find(Table root, const Json& filter, const Json* projection, bool count);

// An aggregate: a Group when the pipeline groups its root rows, else a Select.
ReadPlan bind_aggregate(Table root, const Json& stages, const schema::Registry& registry,
                        std::vector<std::string>& warnings, JsonArray& unsupported);

}  // namespace kelvara::dialect::read_sql
