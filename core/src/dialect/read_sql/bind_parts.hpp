// The pieces of the bind step, one file each: lookups of relations and of
// computed aggregates (bind_lookup.cpp), relation filters
// (bind_relation_filter.cpp) and grouping (bind_group.cpp). Only bind.cpp
// and these files include this header.
#pragma once

#include "dialect/read_sql/read_plan.hpp"
#include "json/json.hpp"
#include "schema/definition.hpp"
#include "schema/registry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvara::dialect::read_sql::bind_parts {

// The table of a model, in the model's own namespace.
Table table_of(const schema::Schema& schema);

// An integer stage argument within the signed 64-bit range.
std::optional<std::int64_t> int_arg(const Json& value);

// A sort direction that asks for descending order.
bool is_descending(const Json& direction);

// The filter a lookup's sub-pipeline puts on the related rows: its "$match"
// conditions without the correlation with the parent, which the join's ON
// clause expresses instead.
std::optional<Json> lookup_condition(const Json& stages);

// The fields a projection selects: its included keys in byte order, or
// every declared field when it includes none.
std::vector<std::string> projection_fields(const schema::Schema& schema, const Json* projection);

// The computed aggregate a lookup computes for `owner`, if it is one
// ("as" is "_" + the compute's name). Refuses one SQL cannot join.
std::optional<ComputedAggregate> bind_compute(const schema::Schema& owner, const Json& lookup,
                                              const schema::Registry& registry);

// A relation lookup with what bind still has to decode after every join
// of the pipeline is known (a child sort may name a nested join).
struct PendingJoin {
    Join join;
    std::optional<Json> sort;
    std::optional<Json> project;
};

// Appends the join of `lookup` under `parent` and, recursively, the joins
// of its nested lookups. A lookup that matches no relation is skipped with
// a warning; an unregistered target fails with the registry's message.
void collect_lookup(const schema::Schema& owner, const schema::Registry& registry, const Json& lookup,
                    std::optional<std::size_t> parent, std::vector<PendingJoin>& joins,
                    std::vector<std::string>& warnings);

// The joins with their columns, sorts and projections checked.
std::vector<Join> finish_joins(std::vector<PendingJoin> pending, const schema::Schema& root,
                               const schema::Registry& registry);

// The lookup's "as" names a relation filter. The whole prefix is reserved:
// a caller's lookup named like one is decoded as one, and refused when it
// is not one, rather than taken for a plain join.
bool is_relation_filter(const Json& lookup);

// The relation filter of a lookup and the "as" the root condition names
// it by.
RelationFilter bind_relation_filter(const Json& lookup, const schema::Schema& root,
                                    const schema::Registry& registry, std::string* as);

// Resolves the relation-filter keys of a root condition into `select`'s
// filter_keys, by the "as" of each filter.
void bind_filter_keys(const Json& condition, const std::vector<std::string>& filter_as, Select& select);

// The field F of the pipeline's non-null count form {"$cond": [{"$eq":
// [{"$ifNull": ["$F", null]}, null]}, 0, 1]}, or nothing for any other value.
std::optional<std::string> non_null_count_field(const Json& v);

// The pipeline holds a root "$group" stage.
bool is_grouped(const Json& stages);

Group bind_group(Table root, const Json& stages, const schema::Registry& registry);

}  // namespace kelvara::dialect::read_sql::bind_parts
