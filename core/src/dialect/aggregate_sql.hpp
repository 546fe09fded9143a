// The SQL of an aggregate over one column, written in one place for every
// translator that aggregates (computed aggregates, grouping, relation
// predicates), so that each reads the same on every backend:
// - a sum over rows that hold no value (all null, or none at all) is 0, as
//   the document database's "$sum" is, not SQL's NULL;
// - a sum over an integer column stays an integer (the dialect's form);
// - an average is taken over the dialect's floating type.
#pragma once

#include "dialect/sql_dialect.hpp"
#include "schema/definition.hpp"

#include <string>
#include <string_view>

namespace kelvara::dialect {

enum class AggFn { CountAll, CountField, Sum, Avg, Min, Max };

// `column` is the SQL text of `field`'s column in `schema` (both ignored
// for CountAll); the field's declared type tells whether it holds integers.
std::string aggregate_sql(const Dialect& d, AggFn fn, std::string_view column, const schema::Schema& schema,
                          std::string_view field);

}  // namespace kelvara::dialect
